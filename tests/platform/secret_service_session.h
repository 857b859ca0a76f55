// A private Secret Service for tests: a D-Bus session bus of its own and an unlocked
// gnome-keyring on it, both started here and stopped again when the session ends.
//
// While a session lives, this process's DBUS_SESSION_BUS_ADDRESS names the private bus, so
// libsecret (and so SecretServiceBackend) talks to the private keyring. The daemons run with
// HOME and the XDG folders inside a private temporary folder (mkdtemp), never the user's.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "foundation/result.h"

namespace kelvo::testing {

struct SecretServiceSessionError {
  bool unavailable = false;  // D-Bus or the keyring is not installed here: skip, don't fail
  std::string message;
};

class SecretServiceSession {
 public:
  // Starts the bus and the keyring and waits (up to 10 s each) until the keyring's default
  // collection is ready for items.
  static Result<std::unique_ptr<SecretServiceSession>, SecretServiceSessionError> start();

  // Drops libsecret's connection, stops both daemons, restores the environment and removes
  // the temporary folder.
  ~SecretServiceSession();

  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // Stops the keyring daemon and leaves the bus running: from then on nothing on the bus
  // provides the Secret Service (the bus has no service files to start one).
  void stop_keyring();

 private:
  SecretServiceSession() = default;

  std::string root_;  // the private temporary folder
  std::optional<std::string> saved_bus_address_;
  bool bus_address_set_ = false;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace kelvo::testing
