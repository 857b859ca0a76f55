/*
 * Starts, watches and ends the programs an end-to-end test needs, and reads their answers back
 * from log files. Child and run() both go through spawn(), which builds the environment, the log
 * redirection and the working folder; Child keeps the process for its own lifetime, run() waits
 * for it under a time limit. XDisplay owns a Child running Xvfb, and its name goes into
 * kelvon_environment(), whose list is then handed to the programs. Invoker runs one command per
 * process and takes the reply from that run's own log. Logs are opened for appending, so whoever
 * reuses a path has to remove the file first.
 */
#include "e2e/e2e_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib's macros (None, Status, Bool, ...) must not meet other headers.
#include <X11/Xlib.h>

extern char** environ;

namespace kelvo::e2e {

namespace fs = std::filesystem;

namespace {

// posix_spawnp of `argv` with the environment plus `env`, output appended to `log`,
// `fd3` (when not -1) as descriptor 3, in the folder HOME names when `env` sets one
// (so nothing the program resolves against its working folder lands outside the
// test's home). The process id, or -1.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log, int fd3) {
  // posix_spawnp wants writable, null-terminated char* arrays. The pointers refer into `argv`,
  // taken by value, which has to stay unchanged until the call returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // Later entries replace earlier ones of the same name (getenv would see the first).
  std::vector<std::string> env_strings;
  auto put = [&env_strings](const std::string& entry) {
    // The name keeps its '=', so HOME=/tmp/a replaces HOME=/root but leaves HOMEPAGE=x alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env_strings, [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
    env_strings.push_back(entry);
  };
  for (char** e = environ; *e; ++e) put(*e);
  for (const auto& e : env) put(e);
  // Pointers are taken only once env_strings is complete, since adding or erasing entries can move
  // the strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they are added: the log becomes descriptor 1,
  // then 2 is copied from it. O_APPEND lets several programs share one log without overwriting
  // each other. A relative log path is resolved before the change of folder below.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The copy made by dup2 does not inherit close-on-exec, so a pipe opened with O_CLOEXEC still
  // reaches the program as descriptor 3.
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  std::string home;
  // The last HOME entry wins, the same one that `put` leaves in the environment.
  for (const auto& e : env) {
    if (e.rfind("HOME=", 0) == 0) home = e.substr(5);
  }
  if (!home.empty()) posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno; any failure becomes -1, which
  // callers test with pid <= 0.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Ends `pid`: SIGTERM, up to 5 s, then SIGKILL.
void end_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  // 50 tries 100 ms apart make up the 5 s. waitpid also reaps the process, so one that had already
  // ended returns on the first try.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json first_json_line(const fs::path& path) {
  std::istringstream lines(slurp(path));
  std::string line;
  while (std::getline(lines, line)) {
    // Programs mix other output into the log, so only lines that open like an array or object are
    // tried, and one that does not parse is passed over without an exception. The value has to
    // stand whole on one line.
    if (line.empty() || (line[0] != '[' && line[0] != '{')) continue;
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) return value;
  }
  return nlohmann::json();
}

bool have(const char* program) {
  // Looks in fixed folders, not along PATH, so a program installed elsewhere counts as absent.
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(250ms);
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and it is evaluated even with a limit of zero.
  return condition();
}

Child::Child(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log, int fd3)
    : pid_(spawn(std::move(argv), env, log, fd3)) {}

Child::~Child() { stop(); }

// Reaps the process the first time it is found ended, then forgets its id. Later calls answer
// false, started() turns false too, and stop() cannot signal a process that has since been given
// the same number.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

// Does nothing once the process has ended or been stopped, so an explicit stop() followed by the
// destructor is fine. It does not set exit_code().
void Child::stop() {
  if (pid_ <= 0) return;
  end_process(pid_);
  pid_ = -1;
}

int run(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& log,
        std::chrono::seconds limit) {
  const pid_t pid = spawn(std::move(argv), env, log, -1);
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // An interrupted wait is simply tried again; any other error means there is no child left to
    // wait for.
    if (done < 0 && errno != EINTR) return -1;
    // After SIGKILL the wait blocks until the process is reaped, so none is left behind as a
    // zombie.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<XDisplay> XDisplay::start(const fs::path& log, const std::string& screen) {
  int pipe_fds[2];
  // Close-on-exec keeps the read end out of Xvfb; the write end gets through only as the copy on
  // descriptor 3.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return nullptr;
  std::unique_ptr<XDisplay> display(new XDisplay());
  // -displayfd: the server takes a free number and writes it to descriptor 3.
  // -noreset: without it the server resets whenever its last client leaves (the
  // test's own window probes do), and a program connecting meanwhile is refused.
  display->server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{}, log, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // With this process's copy of the write end closed, a server that dies ends the pipe, and read()
  // returns 0 at once instead of the loop waiting out the 20 s.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The number may arrive in pieces, so reading goes on until the newline: "93\n" becomes the name
  // ":93".
  while (display->server_->started() && number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The check for time left comes first because a negative timeout makes poll wait without
    // limit.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Returning here destroys `display`, which also stops the server.
  if (number.find('\n') == std::string::npos) return nullptr;
  display->name_ = ":" + number.substr(0, number.find('\n'));
  return display;
}

std::vector<std::string> kelvon_environment(const fs::path& home, const std::string& display) {
  const fs::path runtime_dir = home / "runtime";
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  // These entries replace inherited ones of the same name in spawn(), so the developer's own
  // session bus and folders are not used. A caller overrides one by appending another entry with
  // that name.
  return {
      "DISPLAY=" + display,
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_STATE_HOME=" + (home / "state").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + runtime_dir.string(),
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "LIBGL_ALWAYS_SOFTWARE=1",
      "WEBKIT_DISABLE_COMPOSITING_MODE=1",
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
  };
}

std::optional<std::string> visible_window(const std::string& name, const std::vector<std::string>& env,
                                          const fs::path& scratch) {
  // The run appends to `scratch`, so an id left by an earlier search would otherwise be read as
  // this one's first line.
  fs::remove(scratch);
  if (run({"xdotool", "search", "--onlyvisible", "--name", name}, env, scratch) != 0) return std::nullopt;
  std::string ids = slurp(scratch);
  ids = ids.substr(0, ids.find('\n'));
  if (ids.empty()) return std::nullopt;
  return ids;
}

bool request_window_close(const std::string& display_name, const std::string& window) {
  // Checked before std::stoul, which throws on text without digits.
  if (window.empty() || window.find_first_not_of("0123456789") != std::string::npos) return false;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(window));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 selects the data.l members: the first carries the protocol's atom, the second the
  // time stamp.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask and no propagation, the X server delivers the event to the client
  // that created the window. True means only that it was sent; the program decides whether to
  // close.
  const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

Invoker::Invoker(std::filesystem::path home, std::vector<std::string> kelvon_env, InvokeKeyring keyring)
    : home_(std::move(home)), env_(std::move(kelvon_env)) {
  if (keyring == InvokeKeyring::memory) env_.push_back("KELVO_INVOKE_MEMORY_KEYRING=1");
}

nlohmann::json Invoker::operator()(const std::string& command, const nlohmann::json& args) {
  // The counter gives each call its own file, such as add_drive-1.log and then mount_drive-2.log,
  // so the first JSON line found cannot belong to an earlier call.
  const std::filesystem::path log = home_ / (command + "-" + std::to_string(++calls_) + ".log");
  // A failed expectation does not leave the function, so the caller still gets a reply, null when
  // the log holds no JSON.
  EXPECT_EQ(run({KELVO_INVOKE_PATH, command, args.dump()}, env_, log, 60s), 0) << slurp(log);
  return first_json_line(log);
}

std::string Invoker::add_local_drive(const std::string& name, const std::filesystem::path& folder) {
  const std::string id =
      (*this)("add_drive", {{"newDrive", {{"name", name}, {"type", "local"}, {"localMountPath", folder.string()}}}})
          .value("id", "");
  // Only the exit code of the mount is checked, inside the call; the id is returned either way.
  if (!id.empty()) (*this)("mount_drive", {{"id", id}});
  return id;
}

std::string Invoker::add_webdav_drive(const testing::ApacheServer& server, const std::string& mount_point) {
  const nlohmann::json added = (*this)("add_drive", {{"newDrive",
                                                      {{"name", "Studio NAS"},
                                                       {"type", "webdav"},
                                                       {"serverUrl", server.dav_url()},
                                                       {"username", testing::ApacheServer::kUser},
                                                       {"mountPoint", mount_point},
                                                       {"password", testing::ApacheServer::kPassword}}}});
  const std::string id = added.value("id", "");
  if (id.empty()) {
    ADD_FAILURE() << "add_drive refused the WebDAV drive: " << added.dump();
    return id;
  }
  EXPECT_EQ((*this)("mount_drive", {{"id", id}}).value("mounted", false), true) << "the WebDAV drive did not mount";
  return id;
}

nlohmann::json local_versions(Invoker& invoke, const std::string& drive, const std::string& file) {
  nlohmann::json reply = invoke("get_local_history", {{"driveId", drive}, {"fileName", file}});
  return reply.is_object() && reply["history"].is_object() ? reply["history"]["versions"] : nlohmann::json::array();
}

}  // namespace kelvo::e2e
