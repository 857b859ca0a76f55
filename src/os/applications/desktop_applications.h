// The desktop's applications for a file type, read straight from the freedesktop files
// the desktop itself reads: the MIME globs, aliases and subclasses (mime/globs2,
// mime/aliases, mime/subclasses under XDG_DATA_HOME and XDG_DATA_DIRS), the
// mimeapps.list files (XDG_CONFIG_HOME, XDG_CONFIG_DIRS, then the applications folders
// of the data folders, each with the current desktop's own list first) and the .desktop
// entries of the applications folders (their names in the messages' language). The environment is read afresh
// on each call, nothing is cached, nothing is started. What cannot be read shrinks the
// answer; nothing fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// One application of the desktop, as its desktop entry names it.
struct DesktopApplication {
  std::string desktop_id;  // the entry's id, "org.gnome.eog.desktop"
  std::string name;        // the entry's display name, "Image Viewer"
  bool operator==(const DesktopApplication&) const = default;
};

// The MIME type the globs give the name of `file_name` (its last component): the
// matching glob of the greatest weight, of equal weights the longest; globs matching the
// name as written come first, then those matching it with case ignored (never a glob
// marked case-sensitive). None when no glob matches.
std::optional<std::string> mime_type_of_name(const std::filesystem::path& file_name);

// The desktop's default application for the type of `file_name`: the first installed,
// not removed entry of a "Default Applications" line for the type (else for the nearest
// type it is a kind of), else the first application desktop_applications_for lists. None when there is none.
std::optional<DesktopApplication> default_desktop_application(const std::filesystem::path& file_name);

// Every installed application for the type of `file_name`, the default first, then the
// "Added Associations" and the entries whose MimeType names the type (by id), each once,
// without the "Removed Associations"; then the same for the types it is a kind of. A
// type named by an alias counts as its canonical type. Hidden entries and entries that are not
// applications are left out. Empty when the name has no type.
std::vector<DesktopApplication> desktop_applications_for(const std::filesystem::path& file_name);

}  // namespace kelvo
