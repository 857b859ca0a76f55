// Test support for the desktop layer: child processes of the test binary itself, a
// private D-Bus bus with services played by the test, and a display for GTK.
//
// Child modes. A test file registers a mode with a static
//   const ChildMode kMode("name", [] { ...; return exit_code; });
// and starts it with ChildProcess. The child is this test binary started again with
// KELVO_TEST_CHILD_MODE=name: the mode runs during static initialisation, before any
// test, and its return value is the process's exit code. It may use only function-local
// statics of other files (namespace-scope objects elsewhere may not be built yet: the
// program's libraries, linked after the test's files, hold none made by code, which
// scripts/check-static-init.sh checks).
//
// Buses. Anything that talks to "the session bus" through GLib's shared connection
// runs in a child whose DBUS_SESSION_BUS_ADDRESS names a PrivateBus, because a test
// process keeps one shared connection for good (other tests point it elsewhere). The
// test itself reaches the private bus over a connection of its own (BusService).
#pragma once

#include <unistd.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

typedef struct _GVariant GVariant;

namespace kelvo::testing {

using namespace std::chrono_literals;

class ChildMode {
 public:
  ChildMode(const char* name, int (*run)());
};

// The arguments this process was started with after the program path.
std::vector<std::string> own_arguments();

class ChildProcess {
 public:
  // Starts this test binary in child mode `mode` with `args`, in `cwd` (empty: the
  // current folder), with the environment plus `env` (NAME=value, replacing). Standard
  // output and error go to a file, read with output().
  static Result<std::unique_ptr<ChildProcess>> start(const std::string& mode,
                                                     const std::vector<std::string>& args = {},
                                                     const std::vector<std::string>& env = {},
                                                     const std::filesystem::path& cwd = {});
  // Kills the child when it still runs.
  ~ChildProcess();

  // The exit code (128 + signal for a killed child), or none when it still runs after
  // `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  void kill_now();
  std::string output() const;
  pid_t pid() const { return pid_; }

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path dir_;
};

// A bus daemon of its own, listening only in a temporary folder, with no service files
// (nothing is started on demand). Stopped with the object.
class PrivateBus {
 public:
  // Error: why no bus could be started (the test should skip).
  static Result<std::unique_ptr<PrivateBus>> start();
  ~PrivateBus();
  const std::string& address() const { return address_; }
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  PrivateBus() = default;
  pid_t pid_ = -1;
  std::string address_;
  std::filesystem::path dir_;
};

// A D-Bus service the test plays on a private bus: owns `name`, exports one object with
// the interfaces of `introspection_xml` at `object_path`, and answers method calls with
// `handler` (a null reply means an empty one), and its `properties` (name -> GVariant
// text, e.g. {"ProtocolVersion", "0"}) with their values. Calls run on the service's own
// thread. Every call is recorded, answered or not (leave_unanswered).
class BusService {
 public:
  struct Call {
    std::string sender;
    std::string interface_name;
    std::string method;
    std::string args;  // the parameters as GVariant text, e.g. "(['file:///a'], '')"
    std::shared_ptr<GVariant> parameters;
  };
  using Handler = std::function<GVariant*(const Call& call)>;

  static Result<std::unique_ptr<BusService>> start(const std::string& address, const std::string& name,
                                                   const std::string& object_path,
                                                   const std::string& introspection_xml, Handler handler,
                                                   std::map<std::string, std::string> properties = {});
  ~BusService();

  // Leaves the next `count` calls of `method` without an answer (their callers wait for
  // their own time-out), as a service that hangs does; later calls are answered again.
  void leave_unanswered(const std::string& method, int count = std::numeric_limits<int>::max());

  std::vector<Call> calls() const;
  // Waits until `pred(calls())` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::milliseconds timeout = 30s) const;
  // Calls `method` on another bus client and gives the reply, or the error.
  Result<std::shared_ptr<GVariant>> call(const std::string& destination, const std::string& object_path,
                           const std::string& interface_name, const std::string& method,
                           GVariant* parameters);

  struct Impl;

 private:
  BusService() = default;
  std::unique_ptr<Impl> impl_;
};

// An X display of its own with a window manager on it (openbox), as a user's desktop
// has: a screen of `width` × `height` pixels whose work area leaves out
// `panel_height` pixels at the bottom, as a panel does. Ready when start() returns
// (the window manager manages the screen); stopped with the object. Error: why not
// (the test should skip when a program is missing).
class ManagedScreen {
 public:
  static Result<std::unique_ptr<ManagedScreen>> start(int width, int height, int panel_height);
  ~ManagedScreen();
  const std::string& display() const { return display_; }  // ":93"
  std::string env() const { return "DISPLAY=" + display_; }

 private:
  ManagedScreen() = default;
  pid_t server_ = -1;
  pid_t manager_ = -1;
  std::string display_;
  std::filesystem::path dir_;
};

// Makes sure GTK runs in this process on a display: an Xvfb started on first use (for
// the whole process) unless GTK already has a display. Error: why not (skip).
Status ensure_gtk();
// The DISPLAY value of that Xvfb ("" before ensure_gtk), for children that need GTK.
std::string gtk_display_env();

// Runs the default main context until `pred()` holds; false after `timeout`.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

// Polls `pred()` until it holds; false after `timeout`.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

// How many web processes WebKit runs for `parent` (this process by default).
int web_process_count(pid_t parent = ::getpid());

// A file's whole content ("" when unreadable).
std::string read_text(const std::filesystem::path& file);
// Writes `text` to `file` with `mode`.
void write_text(const std::filesystem::path& file, const std::string& text, unsigned mode = 0644);

}  // namespace kelvo::testing
