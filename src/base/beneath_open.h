// Opening files and folders beneath a folder one holds open, without following links.
//
// Everything a drive holds is reached this way: from the drive folder's descriptor,
// name by name, refusing a symbolic link anywhere on the way (the last name too) and
// any way out of the folder. Where the kernel has openat2 it does the walk in one call
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS); elsewhere each name
// is opened with O_NOFOLLOW from the folder before it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace kelvo {

// The code of a path that would follow a link or leave the folder it is opened beneath.
inline constexpr std::string_view kBeneathRefused = "invalid_path";

// Opens `relative` beneath the folder `root_fd` with `flags` (O_CLOEXEC and O_NOFOLLOW
// are added) and `mode` (for O_CREAT). `relative` is names separated by '/'; empty
// names and "." are passed over; an empty path opens the root itself again. Errors:
// kBeneathRefused (kind invalid_input) for "..", an absolute path or a link on the way
// (the last name included); otherwise the operating system's error (not_found, ...).
IoResult<UniqueFd> open_beneath(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// open_beneath as it is done where the kernel lacks openat2: name by name with
// O_NOFOLLOW (the same answers; kept callable so both ways stay tried).
IoResult<UniqueFd> open_beneath_name_by_name(int root_fd, std::string_view relative, int flags, mode_t mode = 0);

// A name in a folder opened beneath a root: the folder's descriptor and the last name.
struct BeneathEntry {
  UniqueFd folder;
  std::string name;

  // A path naming the entry through the open folder ("/proc/self/fd/<n>/<name>"), for
  // calls that take a path: it reaches the same folder however the path of the folder
  // changes meanwhile, and is good while `folder` stays open. Calls that open it must
  // still refuse a link as the last name (O_NOFOLLOW).
  std::filesystem::path path() const;
  // The same for another name in the same folder (a temporary beside the entry).
  std::filesystem::path sibling(std::string_view other_name) const;
};

// Opens the folder holding `relative`'s last name beneath `root_fd` (as open_beneath
// does, O_DIRECTORY) and keeps the name. Errors as open_beneath's; also kBeneathRefused
// when `relative` names no file (empty, ".", ending in "..").
IoResult<BeneathEntry> open_parent_beneath(int root_fd, std::string_view relative);

// The lstat of `name` in the folder `folder_fd` (never following a link).
IoResult<struct stat> stat_in_folder(int folder_fd, std::string_view name);

}  // namespace kelvo
