// The application menu bar of a window (WindowConfig::menu_bar): packed above the
// webview, hidden while it has no menus; its edit items act on the webview.
#include <cstdio>

#include "shell/desktop/desktop_app_impl.h"
#include "shell/desktop/window_protocol.h"

namespace kelvo::desktop {

namespace {

const char* editing_command(StandardAction action) {
  switch (action) {
    case StandardAction::undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case StandardAction::redo: return WEBKIT_EDITING_COMMAND_REDO;
    case StandardAction::cut: return WEBKIT_EDITING_COMMAND_CUT;
    case StandardAction::copy: return WEBKIT_EDITING_COMMAND_COPY;
    case StandardAction::paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case StandardAction::select_all: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

}  // namespace

void DesktopApp::Impl::attach_menu_bar(WindowRecord* record) {
  MenuBarOptions options;
  options.edit_command = [this](StandardAction action, void* gtk_window) {
    const char* command = editing_command(action);
    if (command == nullptr) return;
    for (const auto& [label, other] : windows) {
      if (other->window == gtk_window && !other->destroying) {
        if (other->webview != nullptr) webkit_web_view_execute_editing_command(other->webview, command);
        return;
      }
    }
  };
  auto bar = MenuBar::create({}, [this](std::string_view id) { owner.dispatch_menu_event(id); }, std::move(options));
  if (!bar.ok()) {
    std::fprintf(stderr, "[desktop] cannot create the menu bar of window \"%s\": %s\n",
                 record->config.label.c_str(), bar.error().c_str());
    return;
  }
  record->menu_bar = std::move(bar).value();
  GtkWidget* widget = GTK_WIDGET(record->menu_bar->widget());
  gtk_box_pack_start(record->box, widget, FALSE, FALSE, 0);
  // Shown only by set_menu_bar_now, never along with the rest of the window.
  gtk_widget_set_no_show_all(widget, TRUE);
  gtk_widget_hide(widget);
}

void DesktopApp::Impl::set_menu_bar_now(WindowRecord* record, const std::vector<MenuItem>& menus) {
  if (!record->menu_bar) return;
  if (!record->menu_bar->set_menus(menus).ok()) return;  // checked by the caller
  gtk_widget_set_visible(GTK_WIDGET(record->menu_bar->widget()), !menus.empty());
}

}  // namespace kelvo::desktop
