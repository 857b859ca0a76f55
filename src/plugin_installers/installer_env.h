// Where the plug-in installers find and keep things: their own data folder, the
// packages the program carries, the Adobe hosts' folders, Adobe's installer tool, and
// the environment switches. Nothing here is cached: every call reads the environment
// and the file system afresh, so it may run on any thread.
//
// The Adobe hosts' folders come from the environment:
//  - KELVO_ADOBE_APPDATA: the hosts' roaming folder (UXP plug-ins under
//    Adobe/UXP/Plugins/External, CEP extensions under Adobe/CEP/extensions);
//  - KELVO_ADOBE_PROGRAM_FILES: absolute folders joined by ":", the program-files
//    folders (Adobe's installer tool and the Adobe applications);
//  - KELVO_UPIA_PATH: Adobe's installer tool itself.
// Unset, there is no such folder (and no tool unless KELVO_UPIA_PATH names one).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::plugin_installers {

// The Illustrator extension's folder name under the CEP extensions folder (also the
// host bridge's copy of its discovery file goes there).
inline constexpr std::string_view kCepExtensionId = "app.kelvo.desktop.illustrator";

// Adobe's installer tool below a program-files folder.
inline constexpr std::string_view kUpiaToolPath =
    "Common Files/Adobe/Adobe Desktop Common/RemoteComponents/UPI/UnifiedPluginInstallerAgent/"
    "UnifiedPluginInstallerAgent.exe";

// $XDG_STATE_HOME/app.kelvo.desktop/KELVO: the installers' markers, logs and locks
// (below its Metadata folder). None when no such folder can be named. Creates nothing.
std::optional<std::filesystem::path> installer_data_root();

// True only when the variable's value is exactly "1".
bool env_switch_set(const char* name);

// The variable's value, trimmed, when it names an existing regular file (links
// followed); else none.
std::optional<std::filesystem::path> env_package_path(const char* name);

// The folders the carried packages are looked for in, in order: beside the program
// "resources", "Resources" and the program's own folder, then <prefix>/share/kelvo
// (the program in <prefix>/bin).
std::vector<std::filesystem::path> resource_search_dirs();

// The carried package in `dirs` whose file name starts with `prefix` and ends with
// `suffix` (both exact), a regular file (links followed). Of several, the greatest file
// name by bytes wins ("…-0.9.0" beats "…-0.10.0"); of equal names, the first found.
std::optional<std::filesystem::path> find_resource_package(const std::vector<std::filesystem::path>& dirs,
                                                           std::string_view prefix, std::string_view suffix);

// KELVO_ADOBE_APPDATA when it is an absolute path, else none.
std::optional<std::filesystem::path> adobe_appdata_dir();
// <Adobe roaming>/Adobe/UXP/Plugins/External (need not exist), or none.
std::optional<std::filesystem::path> uxp_external_plugins_dir();
// <Adobe roaming>/Adobe/CEP/extensions/<kCepExtensionId> (need not exist), or none.
std::optional<std::filesystem::path> cep_extension_dir();


// Adobe's installer tool: KELVO_UPIA_PATH (trimmed) when it names a regular executable
// file, else kUpiaToolPath below the first program-files folder holding one
// (os/applications/adobe_installations.h); or none.
std::optional<std::filesystem::path> find_upia_exe();

// A path as the interface is shown it (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

}  // namespace kelvo::plugin_installers
