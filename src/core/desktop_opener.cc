#include "core/desktop_opener.h"

namespace kelvo {

bool desktop_app_known_for(DesktopOpener& opener, const std::filesystem::path& file_name,
                           const std::string& desktop_id) {
  if (desktop_id.empty()) return false;
  for (const auto& app : opener.apps_for(file_name)) {
    if (app.desktop_id == desktop_id) return true;
  }
  return false;
}

}  // namespace kelvo
