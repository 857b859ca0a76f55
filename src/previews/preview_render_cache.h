// The render path of a version preview that no stored thumbnail answers: the version
// materialised into a work file under the history root, rendered, laid out on the
// file's frame and stored as the version's thumbnails, so that the next request is
// answered from disk; concurrent requests for one picture share one render.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "previews/kept_pictures.h"
#include "previews/version_preview.h"

namespace kelvo::previews {

// One version preview to render.
struct PreviewRenderRequest {
  VersionPreviewTarget target;
  history::HistoryStoragePoolsConfig pools;
  uint32_t max_px = kNormalThumbSidePx;
  // Where the picture is kept once drawn from the version's own content (not from the
  // file on disk standing in for it); none: not kept.
  std::optional<KeptPictureKey> keep_as;
};

// "<history root>/tmp/previews": the previews folder the cache commands measure and
// empty (the default target of materialize_version_preview).
std::filesystem::path preview_cache_dir(const std::filesystem::path& data_root);

// The name of a request's work file: "vprev_" + key component of the drive id + "_" +
// key component of the version id + "_" + max_px + "-" + `unique` + "." + the file
// name's extension as written ("bin" without one), so the renderer knows its kind.
std::string preview_work_file_name(std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id, uint32_t max_px, std::string_view unique);

// The sharing key of a request: key components of drive id, file name and version id
// joined by "::", then "@" and max_px.
std::string preview_coalescing_key(std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id, uint32_t max_px);

// Materialises the version into its work file, frames the picture and stores it: above
// 640 as the high-quality thumbnail; for psd/psb also as the normal thumbnail (the
// picture itself at 640, else the picture framed at 640). The framing and the
// thumbnail's record are one write of the file's history, opened for write once after
// the rendering (the caller holds no stripe) and committed once; a history that cannot
// be opened gives the unframed picture and records nothing, a failed framing the
// unframed picture. The version is materialised into a
// fresh work file in the private temporary folder (created O_EXCL, so no
// two renders share one), removed on every path. Storing failures are dropped.
// Errors: the private folder's code, the materialisation's text.
Result<std::string> render_version_preview_cached(const AppState& state, const PreviewRenderRequest& request);

// render_version_preview_cached shared by every request of `key` that overlaps in
// time (the process's one PreviewCoalescer). The renderer writes "[perf]
// history_get_version_preview cache=materialize drive=<id> file=<name> versionId=<id>
// maxPx=<n>" to the diagnostic log first; waiters write nothing.
Result<std::string> preview_coalesced(const AppState& state, std::string_view key,
                                      const PreviewRenderRequest& request);

}  // namespace kelvo::previews
