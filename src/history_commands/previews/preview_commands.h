// The two commands that hand the History page a preview of a file as Base64 PNG text:
// one stored version of it, and the file as it is now on its drive. Both are
// asynchronous; the rendering is the previews layer's (previews/version_preview*.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// The version's preview at `max_px` (none: 640; else clamped to 128..1600) as Base64:
// checks the arguments (drive id, file name, version id: "invalid_input"), makes sure
// the history index exists under the I/O lock (and the index's own lock), resolves
// where the version lies and answers from the first source that has a picture
// (previews::version_preview_png). Where the archive answers for the file, a stored
// thumbnail is found first from the archive's copy of the version's source and the
// file's frame (archive::timeline_archive_version_source), without reading the file's
// history document; the picture and the lines are the same. A blank
// `cloud_version_id` counts as absent.
// Errors: "invalid_input", "io_error", the ensure's code, the resolver's code
// ("version_not_found") when the live file has no picture either, the shared render's
// code, "preview_failed".
Result<std::string> history_get_version_preview_png_base64(AppState& state, std::string drive_id,
                                                           std::string file_name, std::string version_id,
                                                           std::optional<uint32_t> max_px,
                                                           std::optional<std::string> cloud_version_id);

// The live file's preview as Base64: looks the drive up under the I/O lock (the
// drive registry made sure of), joins its localMountPath with the file name and
// renders the file without the lock. Errors: "invalid_input", "io_error" (a broken
// I/O lock), the registry's codes, "drive_not_found", "live_preview_not_supported" (no
// local folder), "invalid_path" (a rooted, drive-prefixed or ".." name),
// "path_not_found", the previews folders' codes, the renderer's text
// ("preview_failed", "preview_not_supported").
Result<std::string> history_get_live_file_preview_png_base64(AppState& state, std::string drive_id,
                                                             std::string file_name, std::optional<uint32_t> max_px);

}  // namespace kelvo::history_commands
