// A stored version of a file as a PNG picture whose longer side is at most `max_px`:
// from a stored thumbnail that fits the request, from the version's content
// materialised into a file and rendered, or from the live file on its drive. Blocking
// operations on the caller's thread; they hold no lock of their own (the frame record
// and the history updates open the file's history for write, its lock stripe held
// around the one write).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/io_error.h"
#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_file_beneath.h"
#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"
#include "previews/platform_preview.h"
#include "previews/version_thumb_queue.h"

namespace kelvo::previews {

// Up to this side the normal thumbnail answers a request; above it the high-quality one.
inline constexpr uint32_t kNormalThumbSidePx = 640;

// The version to show and where its bytes lie (thumb_rel, snapshot_rel, cloud version
// id, storage pool: as the version's document or the timeline archive gives them) and
// its content hash, which materialised content is checked against.
struct VersionPreviewTarget {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  history::VersionSnapshotRef source;
};

// A rendered picture and the file it was made from (the stored Photoshop snapshot, the
// materialised copy or the live file): the frame of a psd/psb is read from there.
struct MaterializedPreview {
  std::string png;
  std::filesystem::path source;
  // The live file, held open while `source` names it (FoundDriveFile::read_path); none
  // for the other sources.
  std::shared_ptr<const FoundDriveFile> held_file;
  // What the picture was made from (a header thumbnail standing in for a missing
  // composite is named so).
  PreviewSource made_from = PreviewSource::composite;
  // The held live file's stamp taken before the picture was drawn (none for the other
  // sources, or when it could not be read).
  std::optional<VersionThumbSourceProof> held_stamp;
  // PlatformPreview::own_long_side of the picture drawn (0: none known).
  uint32_t own_long_side = 0;
};

// The frame a file's previews are laid out on, as its history document records it
// (thumbFrameW, thumbFrameH); a side absent or 0 means the file has none.
struct PreviewFrame {
  std::optional<uint32_t> width;
  std::optional<uint32_t> height;
};

// A stored thumbnail of the version that fits `max_px`, laid out on the file's frame;
// never renders. Above 640 the high-quality thumbnail (the Live Guard slot's for its
// pseudo-version), and when it gives nothing: none for psd/psb, else the answer at 640.
// Up to 640 the version's thumbRel (for psd/psb only when it is the computed
// composite name) and then the computed normal path. A candidate is used only when it
// is a regular file of at most 32 MiB (at least 1024 bytes for psd/psb), passes
// is_valid_preview_png (a failing psd/psb normal thumbnail is deleted) and, on a file
// with a frame, has exactly the frame's size at `max_px`. A file without a frame whose
// snapshot is a Photoshop document gets the document's canvas recorded as its frame
// first (one write of its history, whose document as saved is then the one used).
std::optional<std::string> read_stored_version_preview(const AppState& state,
                                                       const history::HistoryStoragePoolsConfig& pools,
                                                       const VersionPreviewTarget& target, uint32_t max_px);

// The same with the file's frame given by a caller that has it without the file's
// history document (the timeline archive keeps it): no document is read, unless a file
// without a frame gets its Photoshop canvas recorded as above.
std::optional<std::string> read_stored_version_preview(const AppState& state,
                                                       const history::HistoryStoragePoolsConfig& pools,
                                                       const VersionPreviewTarget& target, const PreviewFrame& frame,
                                                       uint32_t max_px);

// The frame of the file's previews as its history document records it (none when it
// cannot be read).
PreviewFrame file_preview_frame(const AppState& state, std::string_view drive_id, std::string_view file_name);

// `png` laid out on the file's frame at `max_px` (render_into_thumb_frame); unchanged
// when the file has no frame, when its header already states the frame's size at
// `max_px` (a stored thumbnail laid out before: redrawing it would give the same
// picture) or when the layout fails.
std::string fit_stored_preview_to_frame(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name, std::string_view png, uint32_t max_px);

// Materialises the version and renders it:
//  1. a Figma snapshot or preview path fails with "preview_not_supported" (final);
//  2. creates `previews_dir` and `work_dir`;
//  3. psd/psb with a full snapshot: render_psd_preview of it, with the snapshot as
//     source (a header thumbnail standing in for a composite that failed only when
//     it is at least 80 % of `max_px`; one standing in for a missing composite always);
//  4. fetches the content (at most 64 MiB, checked against the version's content
//     hash: content that fails is not rendered; of a larger cloud version only its
//     first 64 MiB, fetched without the rest) into `target_path` (default: in
//     `previews_dir`, "vprev_" + sanitize_ascii_path_segment(file name) + "_" + max_px
//     + "." + the extension as written, "bin" without one) and renders it;
//  5. when that render fails and the version is at most 512 MiB, materialises it in
//     full and renders again (failure: the first render's error);
//  6. every failure after 1 falls back to the live file (live_file_preview_for_version).
// A picture from steps 3 to 5 writes "[perf] version_preview source=<source name>
// drive=<id> file=<name> versionId=<id>" to the diagnostic log.
// Errors: the failing step's text ("preview_failed", "preview_not_supported", the I/O
// message, "snapshot_not_available").
Result<MaterializedPreview> materialize_version_preview(const AppState& state,
                                                        const history::HistoryStoragePoolsConfig& pools,
                                                        const VersionPreviewTarget& target, uint32_t max_px,
                                                        const std::filesystem::path& previews_dir,
                                                        const std::filesystem::path& work_dir,
                                                        const std::optional<std::filesystem::path>& target_path);

// Renders any file on disk (render_platform_preview_with_source: a psd/psb gets its
// header JPEG when its composite fails or is missing). Errors: the renderer's message,
// "preview_failed" when the picture does not pass the acceptance rule.
Result<PlatformPreview> live_file_preview_with_source(const std::filesystem::path& path, std::string_view file_name,
                                                      uint32_t max_px);
// The same picture alone.
Result<std::string> live_file_preview_png(const std::filesystem::path& path, std::string_view file_name,
                                          uint32_t max_px);

// The live file of the drive (find_drive_file_beneath: opened beneath the drive folder,
// never through a link) rendered; none without a drive, mount path or file, or when
// rendering fails. Writes "[perf] version_preview
// live_file_fallback drive=<id> file=<name> abs=<path>" to the diagnostic log before
// rendering and "[perf] version_preview live_file source=<source name> drive=<id>
// file=<name>" after a picture.
std::optional<MaterializedPreview> live_file_preview_for_version(const AppState& state, std::string_view drive_id,
                                                                 std::string_view file_name, uint32_t max_px);

// live_file_preview_for_version's picture when is_valid_preview_png accepts it.
std::optional<std::string> live_file_preview_checked(const AppState& state, std::string_view drive_id,
                                                     std::string_view file_name, uint32_t max_px);

// The version's content size: the manifest's `size` for a delta version, else the
// snapshot file's length. (invalid_input, "empty_snapshot_rel") for a blank path.
IoResult<uint64_t> stored_version_size(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                       std::string_view snapshot_rel, const std::optional<std::string>& pool_id);

// The extension of `file_name` as written (after the last "." of its last component,
// case kept), "bin" when it has none or it is not valid UTF-8: the materialised copy
// keeps it so the renderer knows the kind.
std::string file_extension_as_written(std::string_view file_name);

// The picture's width and height when it decodes and neither is zero.
std::optional<std::pair<uint32_t, uint32_t>> preview_png_dimensions(std::string_view bytes);

}  // namespace kelvo::previews
