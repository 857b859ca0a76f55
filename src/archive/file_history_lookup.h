// Finding a tracked file's history document wherever it lies, for the timeline
// archive: its usual place first, then every folder that can hold history documents
// (the storage pools and the parked and recovery copies of the history folder).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "history/records/local_history_document.h"

namespace kelvo::archive {

// The file's history document, or none when no document of the file can be found
// anywhere (the file has no history left). First the usual load (local_history_load:
// the current path, then the older path forms); then, in each folder of
// history_local_roots_with_recovery in its order, "<drive segment>/<file
// segment>/history.json" for the current, the unsuffixed and the legacy file segment
// (each path read once, and none the usual load read already), taking the first
// document whose driveId and fileName equal the given ones exactly. Anything that
// cannot be read counts as not found; never fails.
std::optional<history::LocalHistory> resolve_archive_file_history_path(const std::filesystem::path& data_root,
                                                                       std::string_view drive_id,
                                                                       std::string_view file_name);

// The same search with the folders of history_local_roots_with_recovery given (read
// once by a caller that looks up many files).
std::optional<history::LocalHistory> resolve_archive_file_history_path(
    const std::filesystem::path& data_root, const std::vector<std::filesystem::path>& history_roots,
    std::string_view drive_id, std::string_view file_name);

}  // namespace kelvo::archive
