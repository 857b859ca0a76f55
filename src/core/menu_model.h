// Menus as plain data: the tree that the tray menu and the application menu bar are
// built from. Toolkit-free, so that the layers below the desktop layer lay out menus;
// the checks before the toolkit builds a tree are shell/desktop/menu_model.h.
//
// A menu is a list of items. An action item reports its id when chosen; a submenu holds
// further items; a separator is a line; a standard item is one of the toolkit's usual
// commands (copy, minimise, about, ...), done by the menu bar itself.
//
//   std::vector<MenuItem> menu = {
//       MenuItem::action("tray_show", "Open KELVO"),
//       MenuItem::separator(),
//       MenuItem::submenu("Recent work", {MenuItem::action("tray_recent_more", "Show more")}),
//   };
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


namespace kelvo::desktop {

enum class MenuItemKind { action, separator, submenu, standard };

enum class StandardAction {
  about,
  hide,
  hide_others,
  show_all,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
  minimize,
  maximize,
};

struct MenuItem {
  MenuItemKind kind = MenuItemKind::action;
  std::string id;     // action items: what activation reports
  std::string label;  // shown as written (an underscore is no mnemonic); standard items: empty = default
  bool enabled = true;
  std::string accelerator;  // action items of the menu bar: "CmdOrCtrl+Q" (see parse_accelerator)
  StandardAction standard = StandardAction::about;
  std::vector<MenuItem> children;  // submenus

  static MenuItem action(std::string id, std::string label, bool enabled = true,
                         std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string label, std::vector<MenuItem> children, bool enabled = true);
  static MenuItem standard_item(StandardAction action, std::string label = {});

  bool operator==(const MenuItem&) const = default;
};

// Limits of one menu tree.
inline constexpr size_t kMenuMaxItems = 2000;
inline constexpr size_t kMenuMaxDepth = 8;
inline constexpr size_t kMenuMaxLabelBytes = 1024;

// The text a standard item shows when its label is empty.
std::string_view standard_action_default_label(StandardAction action);

}  // namespace kelvo::desktop
