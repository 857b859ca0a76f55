// The lock of one drive's item store and its listing files: an in-process mutex of the
// drive paired with the flock of ".locks/items_<driveId>.json.lock", so that two
// processes (the desktop program, kelvo-invoke, the provider program) never lose each
// other's merges. Innermost: nothing else is taken while it is held (the store cache's
// own mutex, held only for a lookup or an insertion, excepted).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/file_lock.h"
#include "base/io_error.h"

namespace kelvo::webdav {

// Waits for the drive's store lock. `drive_id` must already be checked (it becomes part
// of the lock file's name); the lock file's error otherwise.
IoResult<ProcessFileLock> item_store_lock(const std::filesystem::path& data_root, std::string_view drive_id);

}  // namespace kelvo::webdav
