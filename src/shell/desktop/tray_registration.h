// Getting the tray icon registered with the desktop's tray host, and knowing whether
// it is.
//
// The tray back end exports the icon as a StatusNotifierItem on the session bus and
// asks the StatusNotifier watcher to register it once it has seen the watcher's name
// appear. A busy or hung host may leave that request unanswered. So the watch follows
// the watcher's name itself and, when the back end has not reported a registration
// (indicator_connected) within the grace period, registers the item on its behalf: first it asks the item for its Id
// over the bus, as the host will, then it asks the watcher to register it; again every
// `retry` until the watcher has taken it or `bound` has passed since the watcher
// appeared (then: failed). A watcher that appears anew starts the round again; one that
// goes leaves no host.
//
// Main thread only: its bus calls and timers run on the main context, and so does the
// handler. The handler is told only changes, never during construction.
#pragma once

#include <memory>
#include <string>

#include "shell/desktop/tray.h"

typedef struct _GDBusConnection GDBusConnection;

namespace kelvo::desktop {

// The watcher's object and interface, and the item's interface, on the session bus.
inline constexpr const char* kStatusNotifierWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierWatcherInterface = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemInterface = "org.kde.StatusNotifierItem";

class TrayRegistrationWatch {
 public:
  // Watches over the item at `item_path` on `bus` (our connection, referenced while the
  // watch lives) whose Id property is `item_id`. Starts pending.
  TrayRegistrationWatch(GDBusConnection* bus, std::string item_path, std::string item_id,
                        TrayRegistrationTiming timing, TrayRegistrationHandler on_change);
  // Stops the name watch, the timers and the calls in flight; the handler is not
  // called again.
  ~TrayRegistrationWatch();
  TrayRegistrationWatch(const TrayRegistrationWatch&) = delete;
  TrayRegistrationWatch& operator=(const TrayRegistrationWatch&) = delete;

  // The back end's own report: its registration succeeded (true) or its watcher went.
  void indicator_connected(bool connected);
  TrayRegistration state() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Where the back end exports the item of the icon `id`: under
// /org/ayatana/NotificationItem/, named by the id with every character other than an
// ASCII letter or digit made '_'.
std::string indicator_item_path(std::string_view id);

}  // namespace kelvo::desktop
