// Creating a folder together with its missing parents.
#pragma once

#include <filesystem>

#include "base/io_error.h"

namespace kelvo {

// Creates `dir` and every missing parent. A folder that already exists (or a link to
// one) is no error; anything else in the way is the error of the failed creation.
IoStatus create_dir_all(const std::filesystem::path& dir);

}  // namespace kelvo
