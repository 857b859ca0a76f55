// Relative data paths: how the program names its files under the data root.
//
// Every fixed name is written with forward slashes ("Metadata/app_preferences.json");
// a path that begins with "History/" lies under the history root, which may have
// been moved out of the data root (see history_root.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kelvo {

// The real path of `rel` under the data root `base`. Touches no file.
//  - "" is `base` itself;
//  - "History/<rest>" is history_root(base) joined with <rest> (the history root
//    itself when <rest> is empty);
//  - anything else is `base` joined with `rel`, unchanged.
// Refused with kind invalid_input and message "invalid_path": every `rel` that
// relative_path_is_safe refuses (NUL or another control character, a leading '/' or
// '\', a drive prefix, a ".." component split at '/' and '\'). A name that merely
// contains two dots ("notes..old.json") is a name.
IoResult<std::filesystem::path> resolve_data_path(const std::filesystem::path& base,
                                                  std::string_view rel);

// Creates the fixed folder tree of the data root `base`, in order: Cache, Queue,
// Queue/Staging, Logs, Metadata/Policies, Metadata/Projects, Metadata/Items,
// Metadata/Listings, then the history root and its local and tmp folders, each private
// to the user (base/create_dirs.h). Existing folders are fine; stops at and returns the
// first failed creation. Then makes the data root and the history root private
// (keep_folder_private), which closes a root made before its folders were private.
IoStatus ensure_data_layout(const std::filesystem::path& base);

// Takes every permission of the group and others off the folder `folder` (its owner's
// stay), when this user owns it and it is a folder, not a link; failures are ignored.
void keep_folder_private(const std::filesystem::path& folder);

// The short form of `rel` for diagnostic lines: "(empty)" when only white space,
// "(root)" when only separators, the single piece, or ".../" and the last piece.
std::string log_path_label(std::string_view rel);

}  // namespace kelvo
