// Comparing two stored versions of one file for the compare view: text and office
// documents line by line, video-editing timelines clip by clip.
#pragma once

#include <optional>
#include <string>

#include "analysis/text_compare_records.h"
#include "analysis/timeline_compare_records.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// Largest content of one version read for a comparison; a longer version compares as
// empty content.
inline constexpr uint64_t kCompareContentCap = 67108864;

// The text comparison of the versions `source_version_id` (before) and
// `target_version_id` (after) of the file. The drive id and file name are checked as
// everywhere, each version id through validate_id_input ("invalid_input"). None, at
// once and before any lock, when the file's extension is not text-comparable; else,
// under the I/O lock, the file's history is loaded (pool references resolved, every
// version, none folded away) and both ids must name versions of it
// ("version_not_found", the source tested first).
// A version whose content cannot be read (snapshot gone, cloud copy unreachable, over
// 64 MiB) compares as empty content; none when the comparison gives nothing. Writes
// nothing, announces nothing.
Result<std::optional<analysis::TextCompareResult>> history_get_text_compare_result(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id);

// The same for the timeline comparison of prproj and fcpxml projects.
Result<std::optional<analysis::TimelineCompareResult>> history_get_timeline_compare_result(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id);

}  // namespace kelvo::history_commands
