// The bodies of the three activity commands, without the application state's I/O
// lock, which the command layer takes around them (activity_list and activity_clear
// wait for it; activity_append only tries it, between its two steps).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/activity_log.h"
#include "base/result.h"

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

// Writes a prepared entry. Only a failure to create the log is reported; the append's
// own result is discarded, as for every appender.
Status activity_append_write(const std::filesystem::path& root, ActivityAppendRequest request);

}  // namespace kelvo
