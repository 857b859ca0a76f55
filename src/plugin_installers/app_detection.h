// Which installed application opens a file: the desktop's default for the file's type
// first, then the Adobe Photoshop, Illustrator and Premiere Pro installations found in
// the "Adobe" folders of the program-files folders (installer_env.h). Used to find the
// application a Photoshop document is opened in; the shell commands keep offering
// desktop-entry ids alone. Nothing here fails: what cannot be read shrinks the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_choice.h"

namespace kelvo {
class DesktopOpener;
}

namespace kelvo::plugin_installers {

// The desktop's default application for a type: what it is called by and its name.
struct ShellDefault {
  std::string executable;
  std::string display_name;
};

// The extension key of a file name: the text after its last dot, trimmed and
// lower-cased; none for a name without one (also ".name" and "..").
std::optional<std::string> extension_key(const std::filesystem::path& file_name);

// "<program-files folder>/Adobe" of each program-files folder that is a directory,
// sorted by path, each once.
std::vector<std::filesystem::path> program_files_adobe_dirs();

// The choices (core/app_choice.h; bundle_path an executable's path or, for the
// desktop's default, its entry id) for `extension` (a key): the shell default first and marked default,
// then the table's installations in path order (2023 before 2024), each executable
// once; when there is no shell default, the first choice is the default.
std::vector<AppChoice> detect_adobe_apps(const std::string& extension, const std::optional<ShellDefault>& shell_default,
                                         const std::vector<std::filesystem::path>& adobe_dirs);

// The shell default from the desktop's opener (its default application's entry id and
// name), or none (also without an opener).
std::optional<ShellDefault> shell_default_app(DesktopOpener* opener, const std::filesystem::path& file_name);

// The choices for `file_name`: empty without an extension key.
std::vector<AppChoice> apps_for_file(DesktopOpener* opener, const std::filesystem::path& file_name);
// The display name of the file's default application, or none.
std::optional<std::string> default_app_for_file(DesktopOpener* opener, const std::filesystem::path& file_name);
// The executable a Photoshop document is opened in: the first choice named like
// Photoshop, else the default, else the first; none for no choice.
std::optional<std::string> find_photoshop_app(DesktopOpener* opener, const std::filesystem::path& file_name);

}  // namespace kelvo::plugin_installers
