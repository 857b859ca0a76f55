// The desktop's opener as the commands below the shell see it: starting a file's
// application, showing a file in the file manager, and naming the applications the
// desktop knows for a file type.
//
// The desktop program installs the shell's implementation (it starts programs through
// GIO and names the applications for a type with os/applications/desktop_applications.h) with services->provide<DesktopOpener>();
// kelvo-invoke and the tests install a RecordingDesktopOpener
// (core/recording_desktop_opener.h) or none, in which case a command that needs it
// answers "open_failed". Nothing goes through a shell: a path is always handed on as
// one argument, and an application is named only by a desktop-entry id
// ("org.gnome.eog.desktop") that the desktop lists for the file's type, never by a
// path or a command line. Every member may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/applications/desktop_applications.h"

namespace kelvo {

class DesktopOpener {
 public:
  virtual ~DesktopOpener() = default;

  // Starts the default application of the type of the existing file `path` (absolute)
  // with that file. Errors: "invalid_input" for an empty or relative path,
  // "open_failed" for a missing file, no application or a failed start.
  virtual Status open_path(const std::filesystem::path& path) = 0;

  // Starts the application of the desktop entry `desktop_id` with the existing file
  // `path` (absolute). The id must be one of apps_for(path), else "invalid_input"
  // without starting anything; other errors as open_path.
  virtual Status open_with_desktop_id(const std::filesystem::path& path, const std::string& desktop_id) = 0;

  // Shows `path` (absolute; it need not exist) selected in the file manager, or opens
  // its folder when no file manager answers; gives true in that second case. Errors:
  // "invalid_input" for an empty or relative path, "open_failed" when neither works.
  virtual Result<bool> reveal(const std::filesystem::path& path) = 0;

  // Starts the default handler of the address `url`, which must pass
  // desktop_address_allowed, else "invalid_input" without starting anything;
  // "open_failed" when the start fails.
  virtual Status open_address(const std::string& url) = 0;

  // Starts the Figma desktop application's handler of `link`, which must pass
  // figma_file_link_allowed, else "invalid_input" without starting anything;
  // "open_failed" when no handler is registered or the start fails. The figma scheme
  // is accepted by this member only, never by open_address.
  virtual Status open_figma_link(const std::string& link) = 0;

  // The default application for the type of `file_name` (told by the name alone; the
  // file need not exist), or none when the desktop has none.
  virtual std::optional<DesktopApplication> default_app_for(const std::filesystem::path& file_name) = 0;

  // Every application the desktop lists for the type of `file_name` (told by the name
  // alone), the default first; empty when there is none.
  virtual std::vector<DesktopApplication> apps_for(const std::filesystem::path& file_name) = 0;
};

// True for an address the desktop may be handed: the scheme http, https, mailto or the
// program's own kelvo (any case), at most 65536 bytes, no space or control character.
bool desktop_address_allowed(std::string_view url);

// True for a link "figma://file/" followed by at least one byte, at most 65536 bytes,
// with no space or control character (its key and version already percent-encoded).
bool figma_file_link_allowed(std::string_view link);

// True when `desktop_id` names one of the applications the opener lists for the type
// of `file_name`. An empty id is never known.
bool desktop_app_known_for(DesktopOpener& opener, const std::filesystem::path& file_name,
                           const std::string& desktop_id);

}  // namespace kelvo
