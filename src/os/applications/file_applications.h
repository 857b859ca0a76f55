// The one lookup of the applications that open a file, told by its name alone (the
// file need not exist): the desktop's applications for the file's type, its default
// first, then the Adobe installations found (adobe_installations.h). The history's
// "open with" list, the name of a file's default application and the application a
// semantic merge opens in all come from here. The desktop's applications are given by
// the caller as the desktop's opener lists them (core/desktop_opener.h; the program's
// opener reads them with desktop_applications.h, the tests and kelvo-invoke record
// them), so what can be started and what is listed agree. Nothing fails: what cannot
// be read shrinks the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "os/applications/desktop_applications.h"

namespace kelvo {

struct FileApplication {
  // A desktop-entry id ("org.gimp.GIMP.desktop") for a desktop application, the
  // executable's path for an Adobe installation.
  std::string bundle_path;
  std::string display_name;
  bool is_default = false;
  // True for a desktop application, which the desktop can start with a file; an Adobe
  // installation's executable is not started from here.
  bool desktop_entry = false;
  bool operator==(const FileApplication&) const = default;
};

// The applications for `file_name` (`desktop_apps`: the desktop's for its type, the
// default first), each once (an installation whose path key matches
// one before it is left out), exactly one marked default when any: the desktop's
// default, else the first. Empty for a name without an extension key.
std::vector<FileApplication> applications_for_file(const std::vector<DesktopApplication>& desktop_apps,
                                                   const std::filesystem::path& file_name);

// The display name of the file's default application (an entry without a name is
// called by its id without ".desktop"), or none.
std::optional<std::string> default_application_name(const std::vector<DesktopApplication>& desktop_apps,
                                                    const std::filesystem::path& file_name);

// The Photoshop application among applications_for_file that the desktop can start:
// the first desktop application whose id or name holds "photoshop" (ASCII case
// ignored) and neither "elements", "express" nor "lightroom". None without one.
std::optional<FileApplication> photoshop_application(const std::vector<DesktopApplication>& desktop_apps,
                                                     const std::filesystem::path& file_name);

}  // namespace kelvo
