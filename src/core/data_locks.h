// The lock files of a data root: one folder ".locks" under the data root holds the
// lock file of every lock that the processes sharing the data root take together
// (the I/O lock, the history index lock, the lock stripes and the small per-file
// locks; see core/io_lock.h for the order). Every reader and writer of a guarded file
// finds the same lock file here, whatever the file's own folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace kelvo {

inline constexpr std::string_view kDataLocksDirRel = ".locks";

// "<data root>/.locks/<name>.lock". Touches no file (FileLock creates it on first use).
std::filesystem::path data_lock_file(const std::filesystem::path& data_root, std::string_view name);

}  // namespace kelvo
