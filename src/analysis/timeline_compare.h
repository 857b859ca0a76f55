// Comparing two versions of a video-editing project (prproj, fcpxml): clips added,
// removed or moved, media paths in only one version. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "analysis/timeline_compare_records.h"

namespace kelvo::analysis {

inline constexpr size_t kMaxTimelineBlocks = 256;
inline constexpr size_t kMaxTimelineMediaWarnings = 64;
inline constexpr size_t kMaxTimelineChangeOperations = 12;

// True when the file's lower-cased extension is "prproj" or "fcpxml".
bool is_timeline_compare_file(std::string_view file_name);

// The comparison of two versions of the project `file_name` (either may be a gzip
// stream): a before clip whose key the after version lacks is "move"d to the after
// clip of its name when that one's start, duration or media differ, else "remove"d;
// an after clip whose key and name the before version lacks is "add"ed; a before
// clip whose same-named after clip has another key and other media is also
// "modify"d. Media paths in one version only are warned about. None when either
// content is empty or unreadable or the file is not a timeline file.
std::optional<TimelineCompareResult> timeline_compare_result(std::string_view file_name, std::string_view before,
                                                             std::string_view after);

// One to twelve "timeline_change" operations (source "timeline_compare_save"): the
// blocks in order, then the media warnings; none when the comparison gives nothing,
// no block and no warning, or nothing is left after json_object_list_bounded.
std::optional<std::vector<nlohmann::json>> timeline_change_operations(std::string_view file_name,
                                                                      std::string_view before,
                                                                      std::string_view after);

}  // namespace kelvo::analysis
