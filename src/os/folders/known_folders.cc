/*
 * Works out the per-user folders from the environment, with fallbacks under the home folder, and
 * checks text meant to become one path component. The data root also depends on what stands on the
 * disk, and the sync root is built on it. Nothing is kept between calls, so a changed variable or
 * a new folder shows in the next answer.
 */
#include "os/folders/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace kelvo {

namespace {

std::filesystem::path known_home_dir() {
  // An empty HOME counts as unset; the password database is asked next, and "/" is the last
  // resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG variable is used only when it holds an absolute path.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_under_home) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return known_home_dir() / fallback_under_home;
}

}  // namespace

std::filesystem::path roaming_app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / kAppIdentifier;
}

std::filesystem::path local_app_data_dir() {
  return xdg_dir("XDG_STATE_HOME", ".local/state") / kAppIdentifier;
}

std::filesystem::path user_config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path cloud_files_data_root() {
  const std::filesystem::path local = local_app_data_dir();
  std::error_code ec;
  std::filesystem::path base = local / "KELVO";
  // symlink_status() does not follow links, so even a dangling link counts as an entry. When both
  // names exist, "KELVO" wins.
  if (!std::filesystem::exists(std::filesystem::symlink_status(base, ec)) &&
      std::filesystem::exists(std::filesystem::symlink_status(local / "KELVON", ec))) {
    base = local / "KELVON";
  }
  return base;
}

std::filesystem::path cloud_files_sync_root() { return cloud_files_data_root() / "CloudFiles" / "SyncRoot"; }

bool is_cloud_files_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // Read as unsigned, since with a signed char the UTF-8 bytes from 0x80 up would be negative and
  // be refused as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace kelvo
