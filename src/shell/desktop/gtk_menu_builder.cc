/*
 * Turns a menu tree into GTK menu items whose activation calls back through one shared
 * MenuActivation. append_gtk_menu_items filters a list, then build_item makes a widget per entry
 * and calls append_gtk_menu_items again for a submenu's children, so the same filtering applies at
 * each depth. Each action or standard item gets its own heap copy of an ItemBinding, which
 * on_item_activate reads and GLib frees through free_binding.
 */
#include "shell/desktop/gtk_menu_builder.h"

#include <gtk/gtk.h>

#include <string>

namespace kelvo::desktop {
namespace {

struct ItemBinding {
  std::shared_ptr<const MenuActivation> activation;
  std::string id;
  StandardAction standard = StandardAction::about;
  bool is_standard = false;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  const auto* binding = static_cast<const ItemBinding*>(data);
  const MenuActivation& a = *binding->activation;
  // Both handlers may be unset, and calling an empty std::function throws, so each is tested
  // before the call.
  if (binding->is_standard) {
    if (a.on_standard) a.on_standard(binding->standard, item);
  } else if (a.on_action) {
    a.on_action(binding->id);
  }
}

// GLib runs this when the signal closure goes, for example with a destroyed item, so nothing else
// may delete the binding.
void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

void bind(GtkWidget* item, ItemBinding binding) {
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                        new ItemBinding(std::move(binding)), free_binding, GConnectFlags(0));
}

bool shown_here(const MenuItem& item, const MenuActivation& a) {
  if (item.kind != MenuItemKind::standard) return true;
  if (!a.on_standard) return false;
  return item.standard != StandardAction::hide_others && item.standard != StandardAction::show_all;
}

GtkWidget* build_item(const MenuItem& item, const std::shared_ptr<const MenuActivation>& activation) {
  switch (item.kind) {
    case MenuItemKind::separator:
      return gtk_separator_menu_item_new();
    case MenuItemKind::submenu: {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      GtkWidget* sub = gtk_menu_new();
      append_gtk_menu_items(sub, item.children, activation);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      gtk_widget_set_sensitive(w, item.enabled);
      return w;
    }
    case MenuItemKind::standard: {
      const std::string label =
          item.label.empty() ? std::string(standard_action_default_label(item.standard)) : item.label;
      GtkWidget* w = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      bind(w, {activation, {}, item.standard, true});
      return w;
    }
    case MenuItemKind::action: {
      GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      // StandardAction::about is a mere filler here: with is_standard false the handler reads only
      // the id.
      bind(w, {activation, item.id, StandardAction::about, false});
      if (!item.accelerator.empty() && activation->accel_group != nullptr) {
        if (auto accel = parse_accelerator(item.accelerator); accel.ok()) {
          guint key = 0;
          GdkModifierType mods = GdkModifierType(0);
          gtk_accelerator_parse(accel->c_str(), &key, &mods);
          // gtk_accelerator_parse sets the key to 0 for text it cannot read; the item then stays,
          // without a shortcut.
          if (key != 0) {
            gtk_widget_add_accelerator(w, "activate", GTK_ACCEL_GROUP(activation->accel_group), key,
                                       mods, GTK_ACCEL_VISIBLE);
          }
        }
      }
      return w;
    }
  }
  return nullptr;
}

}  // namespace

void append_gtk_menu_items(void* menu_shell, const std::vector<MenuItem>& items,
                           std::shared_ptr<const MenuActivation> activation) {
  GtkMenuShell* shell = GTK_MENU_SHELL(menu_shell);
  // The items that will be shown, separators tidied after the left-out ones.
  std::vector<const MenuItem*> shown;
  for (const auto& item : items) {
    if (!shown_here(item, *activation)) continue;
    // A separator is taken only after a non-separator. With separator, A, separator, hide_others,
    // separator, B, separator, the list becomes A, separator, B, separator, and the loop below
    // then drops the last one.
    if (item.kind == MenuItemKind::separator &&
        (shown.empty() || shown.back()->kind == MenuItemKind::separator)) {
      continue;
    }
    shown.push_back(&item);
  }
  while (!shown.empty() && shown.back()->kind == MenuItemKind::separator) shown.pop_back();
  for (const MenuItem* item : shown) {
    GtkWidget* w = build_item(*item, activation);
    gtk_menu_shell_append(shell, w);
    gtk_widget_show_all(w);
  }
}

void clear_gtk_menu(void* menu_shell) {
  // The returned list is a fresh one, so destroying items, which takes them out of the container,
  // does not disturb the walk. Only the list cells are freed here.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
  for (GList* c = children; c != nullptr; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
}

}  // namespace kelvo::desktop
