// The folders in which Adobe Photoshop keeps its AutoRecover copies, as the
// AutoRecover watcher watches them and get_adobe_autorecover_status lists them.
//
// Photoshop runs under Wine here, so beside the two Windows roots ("<APPDATA>/Adobe"
// and "<home>/AppData/Roaming/Adobe") the Wine prefix's roaming folder is a root too:
// "${WINEPREFIX:-<home>/.wine}/drive_c/users/<login>/AppData/Roaming/Adobe". Under
// each root, the "AutoRecover" folder of every folder whose name begins "Adobe
// Photoshop" (exact case) is watched. The user adds folders that are watched as they
// are: each folder of KELVO_ADOBE_AUTORECOVER_DIRS (colon-separated absolute paths)
// and the saved bookmarks (adobeAutorecoverFolderBookmarks, trimmed). Only folders that
// exist count; the list is sorted by path (component by component, so a trailing
// slash makes no difference) with each folder once. Built anew on every call, never
// stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::watch {

// What the folder list is built from besides the preferences.
struct AutoRecoverEnvironment {
  std::filesystem::path home;                    // HOME, else the data root
  std::optional<std::filesystem::path> appdata;  // APPDATA when set
  std::filesystem::path wine_prefix;             // WINEPREFIX, else <home>/.wine
  std::string login;                             // USER, else LOGNAME, else the account's name
  std::optional<std::string> extra_dirs;         // KELVO_ADOBE_AUTORECOVER_DIRS when set
};

// The environment of this process, with `data_root` standing in for a missing HOME.
AutoRecoverEnvironment autorecover_environment_now(const std::filesystem::path& data_root);

// The AutoRecover folders under the Photoshop folders of one root (`adobe`), appended
// to `out`; nothing when it cannot be listed. Other Adobe applications' folders and
// other sub-folders are not looked at.
void adobe_app_autorecover_dirs(std::vector<std::filesystem::path>& out, const std::filesystem::path& adobe);

// The roots' AutoRecover folders (the two Windows roots and the Wine root), sorted,
// each once.
std::vector<std::filesystem::path> adobe_autorecover_folders(const AutoRecoverEnvironment& env);

// Every folder the watcher watches: adobe_autorecover_folders, the existing folders of
// env.extra_dirs (absolute ones only) and of `bookmarks` (trimmed, blank ones
// skipped), sorted, each once.
std::vector<std::filesystem::path> adobe_autorecover_watched_folders(const AutoRecoverEnvironment& env,
                                                                     const std::vector<std::string>& bookmarks);

}  // namespace kelvo::watch
