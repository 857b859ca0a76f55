// Deleting one stored file of a version (a snapshot, a manifest, a thumbnail, a copy
// an eviction made): the one checked delete every remover of stored files goes
// through, so that no stored path ever deletes anything outside its pool.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/io_error.h"

namespace kelvo::history {

// Unlinks `path` when it lies inside `root` once both are made canonical (the folders
// leading to it resolved, so a linked folder on the way that leads out of the root is
// refused with "invalid_path"; a final link is removed as the link, never followed).
// A folder is never removed ("invalid_path"); a file already gone is success.
IoStatus delete_stored_file_checked(const std::filesystem::path& root, const std::filesystem::path& path);

// The same for a stored relative path (`rel`, trimmed; a leading "History/" dropped)
// placed in the pool root `root` (history_rel_to_abs: a path with "..", an absolute one
// or a control character fails with "invalid_path"). A blank path is success.
IoStatus delete_stored_rel_checked(const std::filesystem::path& root, std::string_view rel);

}  // namespace kelvo::history
