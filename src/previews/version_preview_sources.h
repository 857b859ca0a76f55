// The order in which a version preview is looked for, cheapest first: the stored
// thumbnail, the live file when the version is the file's newest, the shared render of
// the version, and the live file again when that render's picture is not accepted.
// Every picture answered has passed is_valid_preview_png.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/location/version_content_pool.h"
#include "previews/version_preview.h"

namespace kelvo::previews {

// The side a preview command renders at: 640 without a request, else clamped to
// 128..1600.
uint32_t clamp_preview_max_px(std::optional<uint32_t> requested);

// One preview request, its texts trimmed and checked by the caller.
struct VersionPreviewQuery {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  uint32_t max_px = 640;
};

// The PNG of the version, from the first source that answers:
//  - `resolved` failed: the live file's picture ("live_file_only"), else that error;
//  - the stored thumbnail ("cache=hit"; a rejected one logs "cache=invalid len=<n>");
//  - up to kKeptPictureMaxSidePx, the picture kept for the version's content
//    ("kept=hit", kept_pictures.h);
//  - after "cache=miss": the live file when the version is the newest ("live_file_latest");
//    a picture to keep only when the file still holds the version's content (and is
//    then kept), else it goes on to the render;
//  - the shared render (preview_coalesced) on the blocking pool, kept for the version's
//    content when it was drawn from that content: its error unchanged;
//    a picture that is not accepted is replaced by the live file's
//    ("live_file_fallback"), else "preview_failed".
// Each stage writes "[perf] history_get_version_preview <stage> drive=<id> file=<name>
// versionId=<id> maxPx=<n>" to the diagnostic log (core/diagnostic_log.h). The blocking pool's own failure is its
// code ("task_failed", "runtime_stopped").
Result<std::string> version_preview_png(const AppState& state, const VersionPreviewQuery& query,
                                        const Result<history::VersionSnapshotRef>& resolved);

// The stored-thumbnail answer of version_preview_png alone, for a caller that read the
// version's source and its file's frame from the timeline archive instead of the
// file's history document: the same picture and "cache=hit" line when a stored
// thumbnail passes; otherwise none and nothing written, and the caller goes the whole
// way of version_preview_png with the document's source (which looks at the stored
// thumbnails again).
std::optional<std::string> stored_version_preview_png(const AppState& state, const VersionPreviewQuery& query,
                                                      const history::VersionSnapshotRef& source,
                                                      const PreviewFrame& frame);

}  // namespace kelvo::previews
