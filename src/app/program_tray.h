// The desktop program's tray icon and how its main window closes and quits.
//
// The tray icon ("kelvon-tray", tooltip "KELVO") has two entries: "tray_show" ("Open
// KELVO" / "KELVO 열기") shows the main window, "tray_quit" ("Quit" / "종료") ends the
// program. Closing the main window hides it while the desktop has a tray host to bring
// it back from (a StatusNotifier watcher on the session bus); without one, closing it
// ends the program. Ctrl+Q in the main window ends the program.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/desktop/menu_model.h"
#include "shell/desktop/tray.h"

namespace kelvo {

namespace desktop {
class DesktopApp;
struct WindowEvent;
}  // namespace desktop

inline constexpr std::string_view kTrayShowItem = "tray_show";
inline constexpr std::string_view kTrayQuitItem = "tray_quit";
// The main window's Ctrl+Q.
inline constexpr std::string_view kWindowQuitItem = "window_quit";
inline constexpr std::string_view kWindowQuitAccelerator = "<Primary>q";

// The tray menu in the interface language `ui_locale` (English for "en", Korean for
// anything else).
std::vector<desktop::MenuItem> program_tray_menu(std::string_view ui_locale);

// The tray icon's PNG picture, carried in the program.
std::string_view program_tray_icon_png();

// Creates the tray icon with program_tray_menu(ui_locale); its chosen items go to the
// application's menu-event handler. `backend` null: the desktop's. Main thread.
// Errors: Tray::create's.
Result<std::unique_ptr<desktop::Tray>> install_program_tray(desktop::DesktopApp& app, std::string_view ui_locale,
                                                            std::shared_ptr<desktop::TrayBackend> backend = nullptr);

// What the program does with a menu or tray item: shows the main window for
// "tray_show", ends the program with 0 for "tray_quit" and "window_quit"; other ids
// are left alone (false).
bool handle_program_menu_item(desktop::DesktopApp& app, std::string_view item_id);

// The close request of the main window: hides it when `tray_host_present`, else ends
// the program with 0. Either way the window itself is kept (prevent_close).
void close_main_window(desktop::DesktopApp& app, desktop::WindowEvent& event, bool tray_host_present);

}  // namespace kelvo
