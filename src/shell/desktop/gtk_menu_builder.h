// Filling GTK menus from a menu tree (menu_model.h); shared by the tray and the menu
// bar. The pointers are GTK objects kept opaque here. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "shell/desktop/menu_model.h"

namespace kelvo::desktop {

struct MenuActivation {
  // Receives the id of each chosen action item.
  std::function<void(std::string_view id)> on_action;
  // Receives each chosen standard item with the GtkMenuItem* it was chosen from. When
  // unset, standard items are left out of the menu.
  std::function<void(StandardAction action, void* menu_item)> on_standard;
  // A GtkAccelGroup* for the accelerators of action items; none shown or bound when null.
  void* accel_group = nullptr;
};

// Appends `items` to `menu_shell` (a GtkMenuShell*: a GtkMenu or a GtkMenuBar) and shows
// them. Standard items without meaning on this desktop (hide others, show all) are left
// out, and so are separators that would then stand first, last or next to another.
// Each built item keeps `activation` alive for as long as it exists. The tree should
// have passed validate_menu(); an accelerator that does not parse is left off.
void append_gtk_menu_items(void* menu_shell, const std::vector<MenuItem>& items,
                           std::shared_ptr<const MenuActivation> activation);

// Removes and destroys every item of `menu_shell`.
void clear_gtk_menu(void* menu_shell);

}  // namespace kelvo::desktop
