// Gathering one tracked file's history from every copy of its document: the history
// root's current and legacy paths, and the same two forms under the "local" folder of
// every storage pool and of the recovery folders beside the history root.
//
// A copy counts only when its stored driveId and fileName equal the requested ones
// byte for byte. Reads only; takes no lock; never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// The file's document as loaded (local_history_load), or a fresh one (v 1, the
// requested ids, active branch "main", nothing else) when it cannot be loaded.
LocalHistory local_history_open_or_fresh(const AppState& state, std::string_view drive_id,
                                         std::string_view file_name);

// Every readable copy of the file's document, in discovery order, each path read once.
std::vector<LocalHistory> local_history_find_copies(const AppState& state, std::string_view drive_id,
                                                    std::string_view file_name);

// The copies merged into one document: the first copy is the base; versions of later
// copies are appended, or, for an id already present, replace it when richer (pin
// kept) or fill its blank fields; unknown branches are appended. No copy: the result of
// local_history_open_or_fresh.
LocalHistory local_history_merge_copies(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name);

// The history.json to read and write for the version `version_id` of the file: the
// first copy of the file that holds it; else a copy of the same drive that holds it;
// else the primary (or legacy) document when it exists; else the first copy of the
// file in a pool; else none.
std::optional<std::filesystem::path> local_history_read_located(const AppState& state, std::string_view drive_id,
                                                                std::string_view file_name,
                                                                std::string_view version_id);

}  // namespace kelvo::history
