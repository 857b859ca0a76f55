// Which files the local watcher never captures: temporary, system and font files,
// editor lock files, and the program's own storage.
#pragma once

#include <string_view>

namespace kelvo::watch {

// True when the file at `relative_path` (below the drive folder, backslashes already
// turned into slashes by the caller, no other normalisation) must not be captured.
// The rules compare bytes: the path as given (".DS_Store", "node_modules",
// "SynologyWorkingDirectory", "._" at the start or after a slash), the path in ASCII
// lower case (a "document fonts/" folder at the start or deeper), the name after the
// last slash (office "~$" locks, ".sb-", a leading ".", "Icon\r", "_tmp", ".tmp",
// ".tmp.", "ev_"...tmp, backup and download suffixes, Adobe font lists, font
// extensions in any case, the temporaries a restore or an open writes beside a file:
// history/documents/drive_folder_temp_names.h), and the program's own storage and
// Figma snapshot paths.
// The empty path is ignored. Allocates nothing for an ordinary path: the storage
// and snapshot tests run only when the path holds one of their key words.
bool local_watcher_ignore(std::string_view relative_path);

}  // namespace kelvo::watch
