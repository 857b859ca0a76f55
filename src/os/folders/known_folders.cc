#include "os/folders/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvo {

namespace {

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG variable is used only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

std::filesystem::path local_app_data_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / kAppIdentifier;
}

std::filesystem::path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace kelvo
