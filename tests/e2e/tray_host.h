// A desktop's tray host for the end-to-end tests: a private session bus on which the
// test owns the StatusNotifier watcher's name, as a panel with a tray does.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "support/desktop_test_support.h"

namespace kelvo::e2e {

class TrayHost {
 public:
  // Error: why there is none (the test should skip).
  static Result<std::unique_ptr<TrayHost>> start() {
    auto bus = testing::PrivateBus::start();
    if (!bus.ok()) return failure("no private session bus: " + bus.error());
    auto watcher = testing::BusService::start((*bus)->address(), "org.kde.StatusNotifierWatcher",
                                              "/StatusNotifierWatcher", kWatcherXml, nullptr,
                                              {{"RegisteredStatusNotifierItems", "@as []"},
                                               {"IsStatusNotifierHostRegistered", "true"},
                                               {"ProtocolVersion", "0"}});
    if (!watcher.ok()) return failure("no watcher: " + watcher.error());
    std::unique_ptr<TrayHost> host(new TrayHost());
    host->bus_ = std::move(bus).value();
    host->watcher_ = std::move(watcher).value();
    return host;
  }
  // The session bus for kelvon's environment.
  std::string env() const { return bus_->env(); }
  testing::BusService& watcher() { return *watcher_; }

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
  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<testing::BusService> watcher_;  // stopped before the bus
};

}  // namespace kelvo::e2e
