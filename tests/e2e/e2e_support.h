// Support for the end-to-end tests: programs started with an argv (no shell), an X
// display of the test's own, kelvon's environment in a temporary home, and the few
// window-manager requests a test makes on a display that has no window manager.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/apache_server.h"

namespace kelvo::e2e {

using namespace std::chrono_literals;

// A file's whole content ("" when unreadable).
std::string slurp(const std::filesystem::path& path);

// The first line of the file that parses as a JSON object or array (a kelvo-invoke
// run's reply among its event lines); null when there is none.
nlohmann::json first_json_line(const std::filesystem::path& path);

// True when `program` is installed in /usr/bin, /bin or /usr/local/bin.
bool have(const char* program);

// Polls `condition` every 250 ms until it holds; its last value after `limit`.
bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit);

// A child process started with an argv (looked up on PATH) and this environment plus
// `env` (NAME=value, later ones win), its standard output and error appended to `log`,
// working in the folder a HOME entry of `env` names (else this process's);
// stopped (SIGTERM, then SIGKILL) when the object goes.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::vector<std::string>& env, const std::filesystem::path& log,
        int fd3 = -1);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // True while the process has not ended.
  bool running();
  // How the process ended, once running() has seen it end: its exit code, or -1 when
  // it was killed; none before.
  std::optional<int> exit_code() const { return exit_code_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Runs a program like Child to its end; its exit code, or -1 when it could not start,
// was killed, or still ran after `limit` (it is then killed).
int run(std::vector<std::string> argv, const std::vector<std::string>& env, const std::filesystem::path& log,
        std::chrono::seconds limit = 60s);

// An Xvfb display of the test's own (the server picks a free number), of `screen`
// ("1680x1100x24"); stopped with the object.
class XDisplay {
 public:
  // None when Xvfb cannot be started; why goes to `log`.
  static std::unique_ptr<XDisplay> start(const std::filesystem::path& log, const std::string& screen);
  const std::string& name() const { return name_; }  // ":93"

 private:
  XDisplay() = default;
  std::unique_ptr<Child> server_;
  std::string name_;
};

// kelvon's environment for the home folder `home`: the display, HOME, the XDG folders
// under `home` (XDG_RUNTIME_DIR created with mode 0700), the X11 back end, software
// rendering, and no session bus.
std::vector<std::string> kelvon_environment(const std::filesystem::path& home, const std::string& display);

// Where kelvo-invoke keeps the secrets it is given.
enum class InvokeKeyring {
  memory,   // in memory for the one run (KELVO_INVOKE_MEMORY_KEYRING=1)
  session,  // the Secret Service on the session bus `kelvon_env` names, as kelvon's
};

// kelvo-invoke on a kelvon's private home: `kelvon_env` (kelvon_environment) with the
// keyring `keyring`. Each call writes a log of its own under `home`, checks the exit
// code (a test failure otherwise) and answers the first JSON line of the log.
class Invoker {
 public:
  Invoker(std::filesystem::path home, std::vector<std::string> kelvon_env,
          InvokeKeyring keyring = InvokeKeyring::memory);
  nlohmann::json operator()(const std::string& command, const nlohmann::json& args);
  // Registers a local drive `name` over `folder` and mounts it; its id ("" when refused).
  std::string add_local_drive(const std::string& name, const std::filesystem::path& folder);
  // Registers the WebDAV drive "Studio NAS" on `server`'s share with its user and
  // password, its local folder `mount_point`, and mounts it; its id ("" when refused,
  // a test failure when the mount is).
  std::string add_webdav_drive(const testing::ApacheServer& server, const std::string& mount_point);

 private:
  std::filesystem::path home_;
  std::vector<std::string> env_;
  int calls_ = 0;
};

// The versions of `file` on the drive `drive` as the History page gets them
// (get_local_history); an empty array when there are none.
nlohmann::json local_versions(Invoker& invoke, const std::string& drive, const std::string& file);

// The first visible window whose name matches the regular expression `name` (xdotool
// search), or none. `scratch` receives xdotool's output.
std::optional<std::string> visible_window(const std::string& name, const std::vector<std::string>& env,
                                          const std::filesystem::path& scratch);

// Asks the window `window` (an X window id in decimal) to close as a window manager
// does when the user clicks its close button: a WM_DELETE_WINDOW client message. False
// when the display cannot be opened or the id is not a number.
bool request_window_close(const std::string& display, const std::string& window);

}  // namespace kelvo::e2e
