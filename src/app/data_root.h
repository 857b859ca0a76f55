// Where the program's data root lies.
#pragma once

#include <filesystem>

namespace kelvo {

// The data root inside `base` (the application's roaming data folder): base/KELVO when
// that exists as any kind of entry (a folder, a file, a link, even a dangling one);
// else base/KELVON when that exists (any kind); else base/KELVO. Creates and moves
// nothing.
std::filesystem::path choose_data_root_in(const std::filesystem::path& base);

// choose_data_root_in(roaming_app_data_dir()).
std::filesystem::path choose_data_root();

}  // namespace kelvo
