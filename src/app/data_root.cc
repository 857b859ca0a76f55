#include "app/data_root.h"

#include <system_error>

#include "platform/folders/known_folders.h"

namespace kelvo {

std::filesystem::path choose_data_root() {
  std::filesystem::path base = roaming_app_data_dir();
  std::filesystem::path current = base / "KELVO";
  std::filesystem::path older = base / "KELVON";
  std::error_code ec;
  if (!std::filesystem::exists(current, ec) && std::filesystem::is_directory(older, ec)) return older;
  return current;
}

}  // namespace kelvo
