// The replay video of a file's versions: each chosen version's preview shown as a
// still for a time set by the speed, a 15-frame cross-fade into the next, encoded as
// an MP4 by ffmpeg (replay_encoder.h). Frames are PNG files in a fresh folder
// tmp/version_replay_export/export_<ms>/frames under the history root (mode 0700),
// removed with the folder whatever the outcome. Progress goes to the pages as
// "version-replay-export-progress" {"phase", "current", "total", "message"}.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "previews/replay_encoder.h"

namespace kelvo::previews {

inline constexpr std::string_view kReplayProgressEvent = "version-replay-export-progress";
inline constexpr size_t kReplayMinVersions = 2;
inline constexpr size_t kReplayMaxVersions = 120;

struct ReplayExportRequest {
  std::string drive_id;
  std::string file_name;
  std::vector<std::string> version_ids;  // checked ids, in the order received
  bool oldest_first = false;             // play the list backwards
  double speed = 1.0;
  uint32_t max_px = 1280;                // the preview size asked of the source
  std::filesystem::path output_path;     // absolute, ending ".mp4"
};

// The preview of one version as PNG bytes that is_valid_preview_png accepted for the
// file, or none (the version is shown as the dark placeholder).
using ReplayPreviewSource = std::function<std::optional<std::string>(std::string_view version_id)>;

// The progress payload: {"phase", "current", "total", "message" (text or null)}.
std::string replay_progress_json(std::string_view phase, uint32_t current, uint32_t total,
                                 const std::optional<std::string>& message);

// Makes the video at request.output_path and returns that path as text. The caller
// holds the I/O lock. Checks first: 2 to 120 ids and a finite speed above 0
// ("invalid_input"), an absolute output path ending ".mp4" ("invalid_path"), then the
// encoder ("ffmpeg not found"), all before anything is written. Then, with progress
// events in this order: ("materialize", 0, N, "preparing previews"), one
// ("materialize", k, N, id) per version before its preview is asked; ("frames", 0, T,
// "writing frames"), one ("frames", c, T, null) per frame file; ("encode", 0, 1,
// "encoding mp4"); ("done", 1, 1, null). The still frames after a version's first
// are hard links to it where the file system allows. Errors: "preview_failed" for a
// preview that does not decode; the operating system's message when a folder or
// frame cannot be made or the encoder cannot start; "png_encode_failed";
// "ffmpeg encode failed". The export folder is removed on every path after it was
// made, and export_ folders an export that never ended left behind are removed before
// the new one is made; a partial output file is left as the encoder left it.
Result<std::string> export_version_replay(const AppState& state, const ReplayExportRequest& request,
                                          const ReplayPreviewSource& previews, const ReplayEncoderPlaces& places);

}  // namespace kelvo::previews
