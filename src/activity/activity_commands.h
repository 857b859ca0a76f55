// The three activity commands, bound by name as they are (activity/commands/
// register.cc), and their bodies without the application state's I/O lock:
// activity_list and activity_clear wait for the lock ("io_error" when it is broken);
// activity_append takes only the log's own lock, so a busy I/O lock never drops or
// delays the interface's entry, and answers "io_error" when the I/O lock is broken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "activity/activity_log.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo {

// Entries newest first: 40 without a limit, else at most min(limit, 200).
Result<std::vector<ActivityItem>> activity_list_body(const std::filesystem::path& root,
                                                     std::optional<uint32_t> limit);

// Empties the log (no backup).
Status activity_clear_body(const std::filesystem::path& root);

struct ActivityAppendRequest {
  std::string kind;
  nlohmann::json meta;
};

// Checks an entry sent by the interface: the kind trimmed and sanitised as a key
// component, an absent or null meta made an empty object, a meta over 262144 bytes
// of compact JSON refused with "invalid_input".
Result<ActivityAppendRequest> activity_append_prepare(std::string_view kind,
                                                      std::optional<nlohmann::json> meta);

// Writes a prepared entry; the code of a failed creation of the log or of the append
// itself (nothing claims success when nothing was written).
Status activity_append_write(const std::filesystem::path& root, ActivityAppendRequest request);

// --- the commands ----------------------------------------------------------------------------

Result<std::vector<ActivityItem>> activity_list(AppState& state, std::optional<uint32_t> limit);
Status activity_clear(AppState& state);
Status activity_append(AppState& state, std::string kind, std::optional<nlohmann::json> meta);

}  // namespace kelvo
