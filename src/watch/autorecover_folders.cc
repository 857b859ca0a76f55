/*
 * Builds the list of AutoRecover folders from the environment, the file system and the user's own
 * entries. The environment is read once into a struct, and the listing functions work from that
 * struct alone, so a caller can pass other values. Each root is scanned for Photoshop folders, the
 * user's folders are added as they stand, and the result is normalised, sorted and freed of
 * repeats. A root that cannot be opened adds nothing and raises no error.
 */
#include "watch/autorecover_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "base/utf8.h"

namespace kelvo::watch {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty value counts as unset, so the callers' fallbacks apply to it too.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string login_name() {
  if (auto user = env_value("USER")) return *user;
  if (auto logname = env_value("LOGNAME")) return *logname;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with `found` null when the account has no entry, so both are tested.
  // pw_name points into the local buffer, and the return copies it.
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return {};
}

bool is_existing_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The path without "." parts and a trailing separator, so that equal folders compare equal.
fs::path folder_normal_form(const fs::path& path) {
  // Works on the text alone, without resolving links. "/a/./b/" becomes "/a/b/", whose empty file
  // name marks the trailing slash, and parent_path() then gives "/a/b". The root itself is left
  // alone.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

std::vector<fs::path> folders_sorted_once(const std::vector<fs::path>& folders) {
  std::set<fs::path> unique;
  for (const fs::path& folder : folders) unique.insert(folder_normal_form(folder));
  return {unique.begin(), unique.end()};
}

}  // namespace

AutoRecoverEnvironment autorecover_environment_now(const fs::path& data_root) {
  AutoRecoverEnvironment env;
  const std::optional<std::string> home = env_value("HOME");
  env.home = home ? fs::path(*home) : data_root;
  if (auto appdata = env_value("APPDATA")) env.appdata = fs::path(*appdata);
  const std::optional<std::string> prefix = env_value("WINEPREFIX");
  // The default builds on env.home, which must be set first.
  env.wine_prefix = prefix ? fs::path(*prefix) : env.home / ".wine";
  env.login = login_name();
  if (const char* dirs = std::getenv("KELVO_ADOBE_AUTORECOVER_DIRS")) env.extra_dirs = std::string(dirs);
  return env;
}

void adobe_app_autorecover_dirs(std::vector<fs::path>& out, const fs::path& adobe) {
  std::error_code ec;
  fs::directory_iterator it(adobe, ec);
  if (ec) return;
  // increment(ec) is used because ++ would throw on a read error. Folders appended before the
  // error stay in `out`.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() < 15 || !name.starts_with("Adobe Photoshop")) continue;
    const fs::path candidate = it->path() / "AutoRecover";
    if (is_existing_folder(candidate)) out.push_back(candidate);
  }
}

std::vector<fs::path> adobe_autorecover_folders(const AutoRecoverEnvironment& env) {
  std::vector<fs::path> found;
  if (env.appdata) adobe_app_autorecover_dirs(found, *env.appdata / "Adobe");
  adobe_app_autorecover_dirs(found, env.home / "AppData" / "Roaming" / "Adobe");
  // A login that is no single name (empty, ".", "..", a slash) leads to no Wine user folder.
  if (!env.login.empty() && env.login != "." && env.login != ".." && env.login.find('/') == std::string::npos) {
    adobe_app_autorecover_dirs(found, env.wine_prefix / "drive_c" / "users" / env.login / "AppData" / "Roaming" / "Adobe");
  }
  // Roots can coincide, for example when APPDATA is <home>/AppData/Roaming, and then each folder
  // was found twice.
  return folders_sorted_once(found);
}

std::vector<fs::path> adobe_autorecover_watched_folders(const AutoRecoverEnvironment& env,
                                                        const std::vector<std::string>& bookmarks) {
  std::vector<fs::path> folders = adobe_autorecover_folders(env);
  if (env.extra_dirs) {
    std::string_view rest = *env.extra_dirs;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      // Without a further colon this takes the whole rest, and the next line ends the loop.
      // "/a::/b" gives "/a", an empty part that is skipped, and "/b".
      const std::string_view part = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      const fs::path folder{std::string(part)};
      if (!part.empty() && folder.is_absolute() && is_existing_folder(folder)) folders.push_back(folder);
    }
  }
  for (const std::string& mark : bookmarks) {
    const std::string_view trimmed = trim_unicode_whitespace(mark);
    if (trimmed.empty()) continue;
    const fs::path folder{std::string(trimmed)};
    if (is_existing_folder(folder)) folders.push_back(folder);
  }
  // Sorted again because the user's folders were appended at the end and may repeat a root's
  // folder.
  return folders_sorted_once(folders);
}

}  // namespace kelvo::watch
