/*
 * Builds the items of a menu tree, with one factory for each kind. Each factory starts from a
 * default MenuItem and sets just the fields its kind uses. Items compare field by field, so
 * leaving the rest at their defaults keeps items built from the same arguments equal.
 */
#include "core/menu_model.h"

#include <utility>

namespace kelvo::desktop {

MenuItem MenuItem::action(std::string id, std::string label, bool enabled, std::string accelerator) {
  MenuItem item;
  item.kind = MenuItemKind::action;
  item.id = std::move(id);
  item.label = std::move(label);
  item.enabled = enabled;
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem MenuItem::separator() {
  MenuItem item;
  // A default item is an enabled action, so without this the line would be an action with an empty
  // id.
  item.kind = MenuItemKind::separator;
  return item;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> children, bool enabled) {
  MenuItem item;
  item.kind = MenuItemKind::submenu;
  item.label = std::move(label);
  item.enabled = enabled;
  item.children = std::move(children);
  return item;
}

MenuItem MenuItem::standard_item(StandardAction action, std::string label) {
  MenuItem item;
  item.kind = MenuItemKind::standard;
  item.standard = action;
  item.label = std::move(label);
  return item;
}

std::string_view standard_action_default_label(StandardAction action) {
  switch (action) {
    case StandardAction::about: return "About";
    case StandardAction::hide: return "Hide";
    case StandardAction::hide_others: return "Hide Others";
    case StandardAction::show_all: return "Show All";
    case StandardAction::close_window: return "Close Window";
    case StandardAction::undo: return "Undo";
    case StandardAction::redo: return "Redo";
    case StandardAction::cut: return "Cut";
    case StandardAction::copy: return "Copy";
    case StandardAction::paste: return "Paste";
    case StandardAction::select_all: return "Select All";
    case StandardAction::fullscreen: return "Toggle Full Screen";
    case StandardAction::minimize: return "Minimize";
    case StandardAction::maximize: return "Maximize";
  }
  // Reached only by a value outside the enumerators. Having no default case, the switch lets
  // compilers warn about a new action that lacks a label.
  return "";
}

}  // namespace kelvo::desktop
