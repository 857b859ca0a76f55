// Comparing two versions of a video-editing project (prproj, fcpxml): clips added,
// removed or moved, media paths in only one version. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::analysis {

// True when the file's lower-cased extension is "prproj" or "fcpxml".
bool is_timeline_compare_file(std::string_view file_name);

// The comparison as JSON (TimelineCompareResult), or none.
std::optional<nlohmann::json> timeline_compare_result(std::string_view file_name, std::string_view before,
                                                      std::string_view after);

// One to twelve "timeline_change" operations (source "timeline_compare_save"), or none.
std::optional<std::vector<nlohmann::json>> timeline_change_operations(std::string_view file_name,
                                                                      std::string_view before,
                                                                      std::string_view after);

}  // namespace kelvo::analysis
