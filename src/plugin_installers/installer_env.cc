/*
 * Turns environment variables, the running program's location and directory listings into paths;
 * an empty optional stands for whatever cannot be named or found. The Adobe folders build on one
 * another: adobe_appdata_dir supplies the base that the UXP and CEP functions extend, while
 * find_upia_exe tries a direct override before the program-files folders. Package lookup takes two
 * steps, resource_search_dirs for the candidate folders and find_resource_package for the choice
 * among their files.
 */
#include "plugin_installers/installer_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "base/utf8.h"
#include "os/applications/adobe_installations.h"
#include "os/folders/known_folders.h"

namespace kelvo::plugin_installers {

namespace {

namespace fs = std::filesystem;

bool env_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_executable_file(const fs::path& path) {
  return env_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Reads the kernel's link to the running executable, so the result does not depend on the working
// directory or on how the program was started.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<fs::path> installer_data_root() {
  fs::path local = local_app_data_dir();
  if (local.empty() || !local.is_absolute()) return std::nullopt;
  return local / "KELVO";
}

bool env_switch_set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

std::optional<fs::path> env_package_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(value);
  if (trimmed.empty()) return std::nullopt;
  fs::path path{std::string(trimmed)};
  if (!env_regular_file(path)) return std::nullopt;
  return path;
}

std::vector<fs::path> resource_search_dirs() {
  std::vector<fs::path> dirs;
  std::optional<fs::path> base = program_dir();
  if (!base) return dirs;
  dirs.push_back(*base / "resources");
  dirs.push_back(*base / "Resources");
  dirs.push_back(*base);
  // For a program at /opt/kelvo/bin/app the base is /opt/kelvo/bin, so this adds
  // /opt/kelvo/share/kelvo.
  if (base->has_parent_path()) dirs.push_back(base->parent_path() / "share" / "kelvo");
  return dirs;
}

std::optional<fs::path> find_resource_package(const std::vector<fs::path>& dirs, std::string_view prefix,
                                              std::string_view suffix) {
  std::optional<fs::path> best;
  std::string best_name;
  for (const fs::path& dir : dirs) {
    // A folder that is missing or unreadable sets ec, which ends its loop and lets the search go
    // on with the next folder.
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Without this length check a short name could meet both tests with the same characters:
      // "ab" starts with "ab" and ends with "b".
      if (name.size() < prefix.size() + suffix.size()) continue;
      if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
      if (!env_regular_file(it->path())) continue;
      if (!best || name > best_name) {
        best = it->path();
        best_name = name;
      }
    }
  }
  return best;
}

std::optional<fs::path> adobe_appdata_dir() {
  const char* value = std::getenv("KELVO_ADOBE_APPDATA");
  // An empty value fails here too, since its first character is the terminator.
  if (!value || *value != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> uxp_external_plugins_dir() {
  auto roaming = adobe_appdata_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "Adobe" / "UXP" / "Plugins" / "External";
}

std::optional<fs::path> cep_extension_dir() {
  auto roaming = adobe_appdata_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "Adobe" / "CEP" / "extensions" / std::string(kCepExtensionId);
}

std::optional<fs::path> find_upia_exe() {
  if (const char* value = std::getenv("KELVO_UPIA_PATH")) {
    std::string_view trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) {
      fs::path path{std::string(trimmed)};
      // An override that is not executable is passed over, and the search falls through to the
      // program-files folders.
      if (is_executable_file(path)) return path;
    }
  }
  for (const fs::path& dir : program_files_dirs()) {
    fs::path candidate = dir / std::string(kUpiaToolPath);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace kelvo::plugin_installers
