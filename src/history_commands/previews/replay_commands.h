// The replay video command: a chosen list of a file's versions made into an MP4
// (previews/version_replay_export.h) on the blocking pool, under the I/O lock for the
// whole export.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

inline constexpr uint32_t kReplayDefaultMaxPx = 1280;
inline constexpr uint32_t kReplayMinMaxPx = 128;
inline constexpr uint32_t kReplayMaxMaxPx = 1600;

// The preview side of a replay: 1280 without a request, else clamped to 128..1600.
uint32_t replay_max_px(std::optional<uint32_t> requested);

// The video's path: the trimmed text, absolute, without control characters, its final
// component's extension exactly "mp4" (not "MP4", not a name that is only ".mp4");
// otherwise "invalid_path".
Result<std::filesystem::path> replay_output_path(std::string_view text);

// Each id through validate_id_input, in order; the first failure's code.
Result<std::vector<std::string>> validate_version_ids(const std::vector<std::string>& ids);

// Makes the replay video and answers its path. Checks, in order, before any lock:
// drive id and file name ("invalid_input"), playOrder "newest_first" or
// "oldest_first" after trimming ("invalid_input"), a finite speed above 0
// ("invalid_input"), maxPx clamped, the output path ("invalid_path"), the version ids
// ("invalid_input"). Then on the blocking pool: the I/O lock ("io_error" when broken),
// the history index (its code), the export (its errors: "invalid_input" for fewer
// than 2 or more than 120 ids, "ffmpeg not found", "preview_failed", "ffmpeg encode
// failed", the system's messages). "join_error" when the blocking work itself fails.
Result<std::string> export_version_replay_mp4(AppState& state, const std::string& drive_id,
                                              const std::string& file_name,
                                              const std::vector<std::string>& version_ids,
                                              const std::string& play_order, double speed,
                                              std::optional<uint32_t> max_px, const std::string& output_path);

}  // namespace kelvo::history_commands
