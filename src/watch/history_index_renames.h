// Following a file's rename in the history index: its recent-files entries and the
// Live Guard slot.
//
// The caller holds history_index_lock across the call (each one loads, changes and
// writes History/history_index.json), so a capture never loses its recent entry to a
// rename nor the rename its change to a capture.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::watch {

// Gives every recent entry of `drive_id` (exact bytes) whose fileName is the old
// name's file-name key (exact bytes) the new name's key, and writes the index when
// any changed. 0 without touching the index when either key is empty or they are
// equal. The count changed; the index's load or write failure.
IoResult<size_t> history_index_rename_recent_items(const std::filesystem::path& data_root,
                                                   std::string_view drive_id, std::string_view old_name,
                                                   std::string_view new_name);

// When the index's Live Guard slot names `drive_id` and the old name's key (exact
// bytes): its fileName becomes the new key and, for a non-blank `stable_file_id`, its
// stableFileId that id; the index is written and the answer is true. False otherwise
// (also for an empty or unchanged key). The index's load or write failure.
IoResult<bool> history_index_rename_live_guard_slot(const std::filesystem::path& data_root,
                                                    std::string_view drive_id, std::string_view old_name,
                                                    std::string_view new_name,
                                                    const std::optional<std::string>& stable_file_id);

}  // namespace kelvo::watch
