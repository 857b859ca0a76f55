// A private view of the file system in which one folder can be changed and nothing
// else can: a mount namespace of the calling process's own, made of copies (bind
// mounts) of the machine's mounts, so the machine's mounts are left as they are and
// nothing done in the view is seen outside it.
#pragma once

#include <filesystem>
#include <string>

namespace kelvo::testing {

// Moves the calling process (single-threaded, run as root) into a new mount namespace
// where every folder is read-only but `writable` (an absolute folder, bound over its
// own path) and /proc, /sys and /dev (kept as they are, for the program's own use):
// a change anywhere else fails with EROFS. `scratch` is an empty folder inside
// `writable` on which the copy is built; it stays empty in both views. The working
// folder is kept by its path. Returns "" when done, else why not ("not run as root",
// "unshare(CLONE_NEWNS) refused: …"); the process then sees the machine's folders as
// before and changes them as before.
std::string enter_read_only_view(const std::filesystem::path& writable, const std::filesystem::path& scratch);

}  // namespace kelvo::testing
