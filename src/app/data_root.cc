#include "app/data_root.h"

#include <system_error>

#include "os/folders/known_folders.h"

namespace kelvo {

namespace {

// True when there is an entry of any kind at `p`; a final link is not followed.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::filesystem::path choose_data_root_in(const std::filesystem::path& base) {
  std::filesystem::path current = base / "KELVO";
  if (entry_exists(current)) return current;
  std::filesystem::path older = base / "KELVON";
  if (entry_exists(older)) return older;
  return current;
}

std::filesystem::path choose_data_root() { return choose_data_root_in(roaming_app_data_dir()); }

}  // namespace kelvo
