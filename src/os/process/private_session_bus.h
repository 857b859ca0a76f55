// A session bus of the program's own for a start without one.
//
// Without DBUS_SESSION_BUS_ADDRESS (and no user bus at $XDG_RUNTIME_DIR/bus), the first
// use of the session bus (the credential store, the tray, the opener) would have GLib
// autolaunch a dbus-daemon that outlives the program, and the keyring activated on it
// with it. Instead the program starts its own dbus-daemon before anything reaches the
// bus, names it in its environment, and ends it when it ends; the keyring activated on
// it ends with its bus.
#pragma once

#include <sys/types.h>

#include <string>

namespace kelvo {

// Set beside DBUS_SESSION_BUS_ADDRESS to the address of a bus a program started for
// itself: a process started with both equal (a restart's new process) knows that bus
// ends with the process that started it, and starts its own.
inline constexpr const char* kOwnSessionBusVariable = "KELVO_OWN_SESSION_BUS";

class PrivateSessionBus {
 public:
  // Starts a bus when the environment names none (or names one a program started for
  // itself) and no user bus is at $XDG_RUNTIME_DIR/bus, and points this process's
  // DBUS_SESSION_BUS_ADDRESS at it; otherwise, or when dbus-daemon cannot start (said
  // on standard error), nothing is started. Call before any thread or bus use.
  static PrivateSessionBus start_if_missing();

  // Ends the bus this started (SIGTERM, then waits for it). The bus is also sent
  // SIGTERM by the system when this process ends any other way.
  ~PrivateSessionBus();

  PrivateSessionBus(PrivateSessionBus&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  PrivateSessionBus& operator=(PrivateSessionBus&&) = delete;
  PrivateSessionBus(const PrivateSessionBus&) = delete;

  // Whether this started a bus.
  bool started() const { return pid_ > 0; }

 private:
  explicit PrivateSessionBus(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace kelvo
