// The desktop program's shell: the tray icon ("kelvon-tray") with the menu of the
// desktop shell's snapshot, the main window's menu bar, and the one handler of their
// entries (desktop_shell/menu_actions.h) carried out on the DesktopApp.
//
// The tray menu is rebuilt from a fresh snapshot, taken on the services' blocking
// pool, whenever something it shows changes (Services::tray_refresh: a drive added or
// removed, a save conflict noted, the interface language changed); the menu bar is
// rebuilt when the language changes. Closing the main window only hides it: the
// program goes on protecting without a window, with or without a tray host (a default
// GNOME desktop has none), and the first time ever a notification says so and how to
// open it again (the launcher, whose second launch the single-instance guard turns
// into showing the window; the tray icon where one is registered). Quitting (the
// menu bar's entry, Ctrl+Q, the tray's entry) asks first, one question at a time, and
// ends the program with 0 when the user confirms.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "core/services.h"
#include "shell/desktop/tray.h"

namespace kelvo {

namespace desktop {
class DesktopApp;
struct WindowEvent;
}  // namespace desktop

class ProgramShell {
 public:
  struct Options {
    // What shows the tray icon; null: the desktop's (a StatusNotifierItem).
    std::shared_ptr<desktop::TrayBackend> tray_backend;
    // Where the note that the close notice was shown is kept; empty: the local
    // application data folder.
    std::filesystem::path notice_folder;
  };

  ProgramShell(desktop::DesktopApp& app, Options options);
  ~ProgramShell();
  ProgramShell(const ProgramShell&) = delete;
  ProgramShell& operator=(const ProgramShell&) = delete;

  // Points the services' tray_refresh and ui_locale_changed at this shell. Call it
  // before any thread uses the services; requests before install() are dropped.
  void connect(Services& services);

  // Installs the menu bar and the tray icon (its first menu from a snapshot taken
  // here), then asks for a refresh. Main thread, once `state` exists. A tray icon that
  // cannot be made is reported on standard error and the program goes on without it.
  // Each change of the icon's registration is reported there too.
  Status install(std::shared_ptr<AppState> state);

  // The main window's close request: hides the window, the program going on (the
  // first time ever with the close notice). The window itself is kept
  // (prevent_close). Main thread.
  void close_main_window(desktop::WindowEvent& event);

  // Carries out a menu entry's id (tray or menu bar). Main thread.
  void handle_menu_event(std::string_view item_id);

  // Asks for a tray refresh; any thread.
  void refresh_tray();

  // Rebuilds the menu bar in the stored interface language. Any thread.
  void rebuild_menu_bar();

  // Takes the tray icon away (before the loop's end). Main thread.
  void remove_tray();

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The tray icon's PNG picture, carried in the program.
std::string_view program_tray_icon_png();

// Whether an event sent to the pages refreshes the tray menu too: a file's timeline
// changed ("history:timeline-changed"), unless only thumbnails were attached (its
// payload history::kThumbnailsAttachedPayload), which change nothing the menu shows; the
// worker drawing a walk's backlog with the window closed would otherwise refresh it,
// reading the history index, about once a second. Pure.
bool tray_follows_event(std::string_view event, std::string_view payload_json);

}  // namespace kelvo
