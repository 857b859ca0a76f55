// What the entries of the tray menu and of the menu bar do, decided here without a
// toolkit: every click reaches handle_menu_event with the entry's id, which asks the
// desktop (MenuActionHost) to show or hide the main window, to send the pages an
// event ("tray:action", "tray-check-update", "menu:navigate", "menu:open-edge-panel")
// with the matching script hook, to reveal a folder, to show the About box, or to ask
// before quitting.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "desktop_shell/app_menu_layout.h"
#include "desktop_shell/tray_menu.h"

namespace kelvo::desktop_shell {

inline constexpr std::string_view kTrayActionEvent = "tray:action";
inline constexpr std::string_view kTrayCheckUpdateEvent = "tray-check-update";
inline constexpr std::string_view kMenuNavigateEvent = "menu:navigate";
inline constexpr std::string_view kMenuOpenEdgePanelEvent = "menu:open-edge-panel";

// The texts of the question before quitting.
struct QuitConfirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;

  bool operator==(const QuitConfirmation&) const = default;
};

// The quit question in English when `english`, else Korean, asked as the pages ask
// theirs: a question for a title ("Quit KELVO?"), what follows in plain words, and the
// two buttons the pages use.
QuitConfirmation quit_confirmation_texts(bool english);

// What the About box says, in the interface's language: its title, the program's
// name and version, one sentence of what it does, and its one button.
struct AboutTexts {
  std::string title;
  std::string name;
  std::string version_line;
  std::string description;
  std::string close_label;

  bool operator==(const AboutTexts&) const = default;
};

// The About box of version `version` in English when `english`, else Korean.
AboutTexts about_texts(bool english, std::string_view version);

// The notification of the first time the main window is closed: the program goes on
// protecting, and how to open it again (the launcher; the tray too when `tray_icon`).
struct CloseNotice {
  std::string title;
  std::string body;

  bool operator==(const CloseNotice&) const = default;
};

CloseNotice close_notice_texts(bool english, bool tray_icon);

// What the actions ask of the desktop. Called on the main thread.
class MenuActionHost {
 public:
  virtual ~MenuActionHost() = default;
  virtual bool has_main_window() const = 0;
  // Shows, unminimises and focuses the main window (nothing without one).
  virtual void show_main_window() = 0;
  // Sends `event` with the JSON text `payload_json` to every page.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Runs `script` in the main window's page (nothing without one).
  virtual void evaluate_in_main_window(std::string script) = 0;
  // Shows the folder or file in the file manager; the outcome is the host's.
  virtual void reveal_in_file_manager(const std::filesystem::path& path) = 0;
  // Asks `texts` without waiting for the answer; when the user confirms, the host
  // ends the program with exit code 0 (after its workers have stopped).
  virtual void ask_to_quit(const QuitConfirmation& texts) = 0;
  // Shows the About box with `texts` and the program's picture.
  virtual void show_about(const AboutTexts& texts) = 0;
};

// What the actions read: the application state (null before setup) and the targets
// the tray menu built last showed.
struct MenuActionContext {
  std::shared_ptr<AppState> state;
  const TrayMenuMemory* memory = nullptr;
  std::string version;  // the program's, for the About box
};

// The payload of "tray:action": {"kind", then driveId, fileName, eventId, stableFileId
// of `target` when present}; absent fields are left out.
std::string tray_action_payload_json(std::string_view kind, const std::optional<TrayFileTarget>& target = std::nullopt);

// The route with every character removed but ASCII letters, digits and & - . / = ? _.
std::string route_filter(std::string_view route);
// The panel name with every character removed but ASCII letters and _.
std::string panel_name_filter(std::string_view name);

// Emits "menu:navigate" with `route`; when the route holds only allowed characters
// (route_filter leaves it whole), also calls window.__KELVO_NAV__ in the main window.
// Nothing without a main window.
void emit_menu_navigate(MenuActionHost& host, std::string_view route);

// For "activity", "settings" and "drives" only: emits "menu:open-edge-panel" with the
// name and calls window.__KELVO_OPEN_EDGE_PANEL__ in the main window. Nothing for other
// names or without a main window.
void emit_menu_open_edge_panel(MenuActionHost& host, std::string_view panel);

// Performs the tray entry `id`; true when the id is a tray entry's (also when its
// action found nothing to do: an index beyond the menu's recent files, a malformed
// index, an unknown drive), false for any other id. The quit entry only asks.
bool tray_handle_action(MenuActionHost& host, const MenuActionContext& context, std::string_view id);

// Every menu click: the tray entries first (tray_handle_action), then the menu bar's:
// "app_quit" asks before quitting, as the tray's quit does, "show_main" shows it,
// "nav_drives" / "nav_safety" / "nav_activity" navigate to "/drives" / "/safety" /
// "/activity", "nav_settings" and "preferences" open the settings panel. Other ids:
// nothing.
void handle_menu_event(MenuActionHost& host, const MenuActionContext& context, std::string_view id);

}  // namespace kelvo::desktop_shell
