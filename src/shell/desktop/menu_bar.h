// The application menu bar (a GtkMenuBar) built from a menu tree (menu_model.h).
//
// Each top-level entry is usually a submenu ("File", "Edit", ...). Choosing an action
// item calls the item handler with its id; accelerators of action items work in the
// window the bar is packed into. Standard items are carried out by the bar on that
// window: about (an about box), hide, close window, minimise, maximise (toggles), full
// screen (toggles) and the edit commands; hide others and show all have no meaning on
// this desktop and are left out. The whole bar can be rebuilt, e.g. on a language
// change.
//
// Threads: GTK's main thread only, for every member and for the destruction. The
// handlers run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/desktop/menu_model.h"

namespace kelvo::desktop {

struct MenuBarOptions {
  // What the about box shows.
  std::string about_name = "KELVO";
  std::string about_version = "0.1.0";
  // Carries out undo, redo, cut, copy, paste and select all in the bar's window (a
  // GtkWindow*), e.g. on its web view. When unset the bar sends the toolkit's clipboard
  // and selection signals to the window's focused text widget; undo and redo do nothing.
  std::function<void(StandardAction action, void* gtk_window)> edit_command;
};

class MenuBar {
 public:
  using ItemHandler = std::function<void(std::string_view item_id)>;

  // Builds the bar. Error: "invalid_input" for a tree that fails validate_menu().
  static Result<std::unique_ptr<MenuBar>> create(const std::vector<MenuItem>& menus,
                                                 ItemHandler on_item, MenuBarOptions options = {});
  // Destroys the bar's widget (taking it out of its window).
  ~MenuBar();
  MenuBar(const MenuBar&) = delete;
  MenuBar& operator=(const MenuBar&) = delete;

  // The GtkMenuBar* to pack into a window (one window, once); it stays owned by this
  // object and goes when the object or the window does.
  void* widget() const;

  // Replaces every entry of the bar. On an error ("invalid_input") the bar is unchanged.
  // Once the window holding the bar has been destroyed (and the bar with it), only
  // checks the tree.
  Status set_menus(const std::vector<MenuItem>& menus);

  struct Impl;

 private:
  MenuBar() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::desktop
