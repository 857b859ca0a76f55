// A private Secret Service for tests: a D-Bus session bus of its own and an unlocked
// gnome-keyring on it, both started here, never assumed to be running.
//
// There is one session per test process. GLib keeps one shared session-bus connection per
// process and libsecret keeps references to it that cannot be dropped reliably, so a second
// bus in the same process would never be reached. The session is therefore started on first
// use and stopped when the tests of the process end; the keyring on it can be stopped and
// started again.
//
// While the session lives, this process's DBUS_SESSION_BUS_ADDRESS names the private bus, so
// libsecret (and so SecretServiceBackend) talks to the private keyring. The daemons run with
// HOME and the XDG folders inside a private temporary folder (mkdtemp), never the user's.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace kelvo::testing {

struct SecretServiceSessionError {
  bool unavailable = false;  // D-Bus or the keyring is not installed or cannot start: skip
  std::string message;
};

class SecretServiceSession;

// For a test fixture's SetUp: makes sure the shared session runs with its keyring and
// sets `bus_address` to this process's session bus. Skips the test where D-Bus or the
// keyring cannot run here, fails it when they do not start; `bus_address` is then left
// as it was.
void require_keyring_bus(std::string& bus_address);

class SecretServiceSession {
 public:
  // The session of this process, started (bus and keyring) on the first call, which waits up
  // to 10 s for each daemon. A failure to start is answered again on every later call.
  static Result<SecretServiceSession*, SecretServiceSessionError> shared();

  // Stops the keyring daemon and leaves the bus running: from then on nothing on the bus
  // provides the Secret Service (the bus has no service files to start one on demand).
  void stop_keyring();

  // Starts the keyring again when it is not running and waits until its default collection
  // is ready; drops libsecret's proxy of an earlier keyring. Error: why it did not start.
  Status ensure_keyring();

  // Drops libsecret's connection, stops both daemons, restores the environment and removes
  // the temporary folder.
  ~SecretServiceSession();

  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

 private:
  SecretServiceSession() = default;
  Result<void, SecretServiceSessionError> start();

  std::string root_;     // the private temporary folder
  std::string address_;  // of the private bus
  std::optional<std::string> saved_bus_address_;
  bool bus_address_set_ = false;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  int keyring_starts_ = 0;
};

}  // namespace kelvo::testing
