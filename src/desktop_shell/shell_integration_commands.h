// The shell integration commands: showing a file in the file manager, opening a file
// or an address with its default application or a chosen one, the desktop's
// applications for a file type, the file-type and tray icons the interface may ask
// for, and restarting the program.
//
// Everything goes through the services' DesktopOpener (core/desktop_opener.h): argv
// only, never a shell; an application is accepted only as a desktop-entry id the
// desktop lists for the file's type, an address only with the schemes http, https,
// mailto and kelvo. Without an opener the commands that need one fail with
// "open_failed". None holds the I/O lock while the desktop works; the two file
// commands only try it, without waiting, for their activity entry ("os.reveal.ok" /
// "os.reveal.fail", "os.open.ok" / "os.open.fail"), which is skipped when it is busy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_choice.h"
#include "core/app_state.h"

namespace kelvo::desktop_shell {

inline constexpr size_t kTrayThemeMaxBytes = 32;

// One application the desktop offers for a file (core/app_choice.h): bundle_path
// holds the desktop-entry id.
using kelvo::AppChoice;

// reveal_in_finder: shows `path` (trimmed, made absolute against the working folder;
// it need not exist) selected in the file manager, or opens its folder. Errors:
// "invalid_path" (blank, over 262144 bytes, a control character; no activity entry),
// "open_failed".
Status reveal_in_finder(AppState& state, std::string path);

// open_in_default_app: opens the file or folder `path` (trimmed, made absolute) with
// its default application, or with `application` (a desktop-entry id listed for its
// type; blank counts as absent); a `path` holding "://" or starting with "mailto:" is
// an address for its scheme's handler. Errors: "invalid_path" as above;
// "invalid_input" for an application over 262144 bytes, one the desktop does not list
// for the type, an application given with an address, or an address of another
// scheme; "open_failed" for a missing file or a failed start.
Status open_in_default_app(AppState& state, std::string path, std::optional<std::string> application);

// default_app_for_history_file: the display name of the default application of
// `file_name` as os/applications/file_applications.h finds it (the desktop's default
// for the type, else the first Adobe installation found; an entry without a name is
// called by its id without ".desktop"), or none, also for a name without an extension.
// "invalid_input" for a blank name or one over 8192 bytes.
Result<std::optional<std::string>> default_app_for_history_file(AppState& state, std::string file_name);

// list_macos_apps_to_open_file: the applications of file_applications.h that the
// desktop can start with the file (every application the desktop lists for the type of
// `file_name`, the default first and marked; empty without an opener or an extension). "invalid_input" for a
// blank name or one over 262144 bytes. `include_icons` changes nothing.
Result<std::vector<AppChoice>> list_macos_apps_to_open_file(AppState& state, std::string file_name,
                                                            bool include_icons);

// get_file_type_icon_png_base64: always null on this desktop.
std::optional<std::string> get_file_type_icon_png_base64(std::optional<std::string> extension,
                                                         std::optional<std::string> path);

// get_tray_icon_base64: always an error on this desktop: "invalid_input" for a theme
// over 32 bytes, else "tray icon only on macOS".
Result<std::string> get_tray_icon_base64(std::string theme);

// relaunch_application: asks the program to start again (services' ProgramRestart);
// "relaunch_unavailable" without one.
Status relaunch_application(AppState& state);

}  // namespace kelvo::desktop_shell
