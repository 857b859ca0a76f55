// Listing the folders directly inside a folder.
#pragma once

#include <filesystem>
#include <vector>

#include "base/io_error.h"

namespace kelvo {

// The paths of the folders directly in `folder`, in the order the file system lists
// them; links (also to folders) and other entries are left out. A failure to list the
// folder or to examine an entry is returned.
IoResult<std::vector<std::filesystem::path>> list_sub_folders(const std::filesystem::path& folder);

}  // namespace kelvo
