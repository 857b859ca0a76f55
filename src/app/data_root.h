// Where the program's data root lies.
#pragma once

#include <filesystem>

namespace kelvo {

// The KELVO folder in the roaming application-data folder, or the older KELVON
// folder when only that one exists. Creates nothing.
std::filesystem::path choose_data_root();

}  // namespace kelvo
