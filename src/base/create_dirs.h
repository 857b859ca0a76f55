// Creating a folder together with its missing parents.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/io_error.h"

namespace kelvo {

// The mode of the program's own folders (its data root, the history store, their
// temporaries and caches): private to the user.
inline constexpr mode_t kPrivateFolderMode = 0700;
// The mode of a folder made in a place the user or another program reads (a drive
// folder, an export the user chose, a host application's extension folder), less the
// process's umask.
inline constexpr mode_t kSharedFolderMode = 0777;

// Creates `dir` and every missing parent, each with `mode` (less the process's umask).
// A folder that already exists (or a link to one) is no error and keeps its mode;
// anything else in the way is the error of the failed creation.
IoStatus create_dir_all(const std::filesystem::path& dir, mode_t mode = kPrivateFolderMode);

}  // namespace kelvo
