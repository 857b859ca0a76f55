// The private per-user temporary folder of the desktop program.
//
// $XDG_RUNTIME_DIR/kelvo when XDG_RUNTIME_DIR holds an absolute path, else
// ~/.cache/app.kelvo.desktop/tmp. Only the user can enter it (mode 0700), so files in
// it cannot be swapped or read by other users. The single-instance lock and socket and
// the tray's icon files live here.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kelvo::desktop {

// Where the folder is; touches nothing.
std::filesystem::path private_temp_dir_path();

// Makes sure the folder exists (missing parents are created) as a real folder, not a
// link, owned by this user with mode 0700 (a wider mode is narrowed), and returns it.
// Errors: the I/O error codes of the failed step; "permission_denied" for a folder of
// another user or something that is not a folder.
Result<std::filesystem::path> ensure_private_temp_dir();

}  // namespace kelvo::desktop
