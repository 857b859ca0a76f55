// A desktop's tray host for the end-to-end tests: a private session bus on which the
// test owns the StatusNotifier watcher's name, as a panel with a tray does.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "support/desktop_test_support.h"

namespace kelvo::e2e {

class TrayHost {
 public:
  // How the host meets an icon's registration: it takes it, or (as a hung panel) never
  // answers it.
  enum class Registrations { answered, unanswered };

  // Error: why there is none (the test should skip).
  static Result<std::unique_ptr<TrayHost>> start(Registrations registrations = Registrations::answered) {
    auto bus = testing::PrivateBus::start();
    if (!bus.ok()) return failure("no private session bus: " + bus.error());
    auto watcher = testing::BusService::start((*bus)->address(), "org.kde.StatusNotifierWatcher",
                                              "/StatusNotifierWatcher", kWatcherXml, nullptr,
                                              {{"RegisteredStatusNotifierItems", "@as []"},
                                               {"IsStatusNotifierHostRegistered", "true"},
                                               {"ProtocolVersion", "0"}});
    if (!watcher.ok()) return failure("no watcher: " + watcher.error());
    if (registrations == Registrations::unanswered) (*watcher)->leave_unanswered("RegisterStatusNotifierItem");
    std::unique_ptr<TrayHost> host(new TrayHost());
    host->bus_ = std::move(bus).value();
    host->watcher_ = std::move(watcher).value();
    return host;
  }
  // The session bus for kelvon's environment.
  std::string env() const { return bus_->env(); }
  testing::BusService& watcher() { return *watcher_; }

  // True once a tray icon has asked the host to register it (within `limit`).
  bool wait_for_registration(std::chrono::seconds limit) {
    return watcher_->wait_for(
        [](const auto& calls) {
          for (const auto& c : calls) {
            if (c.method == "RegisterStatusNotifierItem") return true;
          }
          return false;
        },
        limit);
  }

  // The labels of the action items of the tray icon that registered with the host, with
  // their menu ids, once one has registered (waits up to 30 s); empty without one.
  std::map<std::string, int> menu_items() {
    if (!find_item()) return {};
    std::map<std::string, int> items;
    auto layout = watcher_->call(item_sender_, menu_path_, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout.ok()) return {};
    GVariant* root = g_variant_get_child_value(layout->get(), 1);
    collect(root, items);
    g_variant_unref(root);
    return items;
  }

  // Clicks the menu item `id` of the registered icon. False when the call failed.
  bool click(int id) {
    if (!find_item()) return false;
    return watcher_
        ->call(item_sender_, menu_path_, "com.canonical.dbusmenu", "Event",
               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u))
        .ok();
  }

 private:
  static constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";
  TrayHost() = default;

  bool find_item() {
    if (!menu_path_.empty()) return true;
    if (!wait_for_registration(std::chrono::seconds(30))) return false;
    std::string item_path = "/StatusNotifierItem";
    for (const auto& c : watcher_->calls()) {
      if (c.method != "RegisterStatusNotifierItem") continue;
      item_sender_ = c.sender;
      const gchar* item = nullptr;
      g_variant_get_child(c.parameters.get(), 0, "&s", &item);
      if (item != nullptr && item[0] == '/') item_path = item;
    }
    auto menu = watcher_->call(item_sender_, item_path, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!menu.ok()) return false;
    GVariant* boxed = g_variant_get_child_value(menu->get(), 0);
    GVariant* value = g_variant_get_variant(boxed);
    menu_path_ = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(boxed);
    return !menu_path_.empty();
  }

  // The labelled items of a GetLayout node (ia{sv}av) and its children.
  static void collect(GVariant* node, std::map<std::string, int>& items) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label) && label != nullptr && *label != '\0') items[label] = id;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      collect(child, items);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }

  std::string item_sender_, menu_path_;
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::BusService> watcher_;  // stopped before the bus
};

}  // namespace kelvo::e2e
