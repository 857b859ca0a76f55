/*
 * Starts, watches and ends the processes that desktop tests lean on: copies of the test binary
 * itself, a private D-Bus daemon, X servers and a window manager. They are launched through
 * spawn(), which reports a failed start to the caller. ChildProcess sets a mode variable that a
 * matching ChildMode in the new process picks up; servers report their address or display number
 * over a pipe on fd 3, read by read_line(). Each owner object keeps its process ids and temporary
 * folder, and its destructor ends the processes before it removes the folder, so a start() that
 * fails halfway cleans up by dropping the object. BusService differs in that it serves D-Bus calls
 * from a thread of the test process, with a mutex over the state it shares with the test.
 */
#include "support/desktop_test_support.h"
#include "support/web_processes.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Carries the mode name from ChildProcess::start() to the ChildMode constructor in the new
// process; both sides must use the same variable.
constexpr const char* kModeVariable = "KELVO_TEST_CHILD_MODE";

std::string errno_text(int error) { return std::strerror(error); }

// Tries the folders of PATH in order and takes the first executable match, as a shell would; an
// unset or empty PATH falls back to the usual system folders.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry, as in "/bin::/usr/bin", is skipped and does not mean the current folder
    // here.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<fs::path> make_temp_dir(const std::string& prefix) {
  // mkdtemp() overwrites the six X in place, so the string must be writable, and afterwards it
  // holds the name of the folder that was made.
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failure("mkdtemp: " + errno_text(errno));
  return fs::path(pattern);
}

// This process's environment with `overrides` (NAME=value) replacing those names.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  // An entry without "=" counts as a name as a whole, since substr() with npos takes everything.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    bool replaced = false;
    // Whole names are compared, so an override of DISPLAY leaves a variable such as DISPLAY_X
    // alone.
    for (const auto& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// The pointers lead into `strings`, which must outlive the result and stay unchanged. The closing
// null is what execve() takes as the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `env`, output to `out_fd`, optionally `extra_fd` as fd 3, in `cwd`.
// The child gets `death_signal` when this thread ends.
Result<pid_t> spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd,
                    const fs::path& cwd, int extra_fd = -1, int death_signal = SIGKILL) {
  // The argument arrays are built before fork(): the test process may have other threads, and the
  // child of such a process must not allocate memory before execve().
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = c_strings(env);
  // This pipe tells a failed start from a good one. Both ends close on exec, so a successful
  // execve() gives the parent an end of file, while a failure sends it the child's errno.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failure(errno_text(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the close() calls may change errno.
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return failure(errno_text(error));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent ended between fork() and prctl(), the death signal would never arrive, so the
    // child checks that it still has the same parent and leaves if not.
    if (::getppid() != parent) ::_exit(127);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    // Copies made by dup2() do not inherit the close-on-exec flag, so these three survive execve()
    // although the originals are opened with it.
    bool ok = null_fd >= 0 && ::dup2(null_fd, 0) >= 0 && ::dup2(out_fd, 1) >= 0 && ::dup2(out_fd, 2) >= 0;
    if (ok && extra_fd >= 0) ok = ::dup2(extra_fd, 3) >= 0;
    if (ok && !cwd.empty()) ok = ::chdir(cwd.c_str()) == 0;
    // The remaining descriptors are marked close-on-exec instead of being closed at once, because
    // the report pipe is still needed should execve() fail. Marking begins at 4 when fd 3 is
    // handed over, else at 3.
    if (ok) {
      ::close_range(extra_fd >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(args[0], args.data(), envp.data());
    }
    // Reached only when a setup step or execve() itself failed; errno still belongs to that step.
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent must have closed its own write end by now, or the read would not see the end of
  // file after a successful execve().
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int arrived, so the program never ran. The child is reaped here, as the caller gets no
  // pid to wait for.
  if (got == sizeof child_error) {
    ::waitpid(pid, nullptr, 0);
    return failure("cannot run " + argv[0] + ": " + errno_text(child_error));
  }
  return pid;
}

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, while one
// that calls exit(124) gives 124.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Asks with SIGTERM, looks every 10 ms for up to 5 s, then forces the end with SIGKILL and waits,
// so the process is also reaped. The guard matters because kill() takes 0 and negative ids as
// groups of processes.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  int status;
  while (Clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

// The first line written to `fd` within `timeout`.
Result<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  std::string text;
  const auto deadline = Clock::now() + timeout;
  while (text.find('\n') == std::string::npos) {
    // The time left is worked out anew on each pass, so output that trickles in or an interrupted
    // poll() does not stretch the total. Less than a whole millisecond rounds down to 0 and counts
    // as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("nothing printed in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return failure("nothing printed in time");
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file is seen only once all write ends are closed, which is why callers close theirs
    // before they read.
    if (n <= 0) return failure("exited before printing");
    text.append(buf, static_cast<size_t>(n));
  }
  // The line comes without its newline, and whatever was read after it is dropped; callers expect
  // a single line.
  return text.substr(0, text.find('\n'));
}

}  // namespace

// --- child modes ----------------------------------------------------------------------

ChildMode::ChildMode(const char* name, int (*run)()) {
  // In an ordinary test run the variable is unset or names another mode, and the constructor
  // returns without effect. On a match run() becomes the whole life of the process and the
  // constructor does not return.
  const char* mode = std::getenv(kModeVariable);
  if (mode == nullptr || std::strcmp(mode, name) != 0) return;
  const int code = run();
  // _exit() skips the flushing of stdio, along with static destructors and atexit handlers, so
  // buffered output would be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Reads the command line from /proc, where each argument ends in a NUL, so no access to main()'s
// argv is needed. The program name is dropped, and empty arguments keep their place.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::string& mode,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env,
                                                          const fs::path& cwd) {
  // Owned from the start, so that every early return below runs the destructor and removes the
  // folder.
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  auto dir = make_temp_dir("kelvo-child");
  if (!dir.ok()) return std::move(dir).take_failure();
  child->dir_ = *dir;
  std::error_code ec;
  // The child is the running binary itself, so the modes registered in this process exist there
  // too.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return failure("no /proc/self/exe: " + ec.message());
  const int out_fd = ::open((child->dir_ / "output").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out_fd < 0) return failure("cannot create the output file: " + errno_text(errno));
  std::vector<std::string> argv = {self.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string mode_setting = kModeVariable;
  mode_setting.append("=").append(mode);
  std::vector<std::string> overrides = {mode_setting};
  overrides.insert(overrides.end(), env.begin(), env.end());
  // With spawn()'s default signal the child is killed when the thread that called start() ends, so
  // that thread has to outlive the child.
  auto pid = spawn(argv, environment_with(overrides), out_fd, cwd);
  ::close(out_fd);
  if (!pid.ok()) return std::move(pid).take_failure();
  child->pid_ = *pid;
  return child;
}

ChildProcess::~ChildProcess() {
  // A child whose exit code is known has been reaped, and its pid may by now belong to another
  // process; it must not be signalled again.
  if (!exit_code_) kill_now();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

// The code is stored when the child is reaped, since waitpid() yields it only once; later calls
// return the stored one. An empty result means the child is still running at the deadline or could
// not be waited for. A timeout of 0 still checks once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = exit_code_of(status);
      return exit_code_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void ChildProcess::kill_now() {
  if (exit_code_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // If the child had already ended by itself, its real status is still waiting and gets stored,
  // not the 137 of a kill.
  int status;
  if (::waitpid(pid_, &status, 0) == pid_) exit_code_ = exit_code_of(status);
}

// Holds stdout and stderr together, in the order written. It can be read while the child runs, and
// until this object is destroyed.
std::string ChildProcess::output() const { return read_text(dir_ / "output"); }

// --- private bus --------------------------------------------------------------------------

Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
  const auto daemon = find_program("dbus-daemon");
  if (!daemon) return failure("dbus-daemon is not installed (package dbus)");
  // From here the object owns what gets made, so a failed step below stops the daemon and removes
  // the folder by way of the destructor.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  auto dir = make_temp_dir("kelvo-bus");
  if (!dir.ok()) return std::move(dir).take_failure();
  bus->dir_ = *dir;
  const fs::path config = bus->dir_ / "bus.conf";
  // The socket lies in the bus's own folder, so several buses can run side by side. The policy
  // lets a client own any name, which BusService needs to claim the one a test asks for.
  write_text(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + (bus->dir_ / "bus").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)", 0600);
  const int log_fd = ::open((bus->dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int address_pipe[2];
  if (log_fd < 0 || ::pipe2(address_pipe, O_CLOEXEC) != 0) return failure("cannot prepare the bus");
  // --nofork keeps the daemon a direct child, so the pid from spawn() is the one to stop and reap.
  // The address goes to fd 3, the pipe's write end, apart from the log on stdout and stderr.
  auto pid = spawn({*daemon, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"},
                   environment_with({}), log_fd, {}, address_pipe[1], SIGTERM);
  ::close(address_pipe[1]);
  ::close(log_fd);
  if (!pid.ok()) {
    ::close(address_pipe[0]);
    return std::move(pid).take_failure();
  }
  // Stored before the wait for the address, so that a daemon that prints nothing is stopped as
  // well.
  bus->pid_ = *pid;
  auto address = read_line(address_pipe[0], 10s);
  ::close(address_pipe[0]);
  if (!address.ok()) return failure("the bus did not start: " + address.error() + "; " + read_text(bus->dir_ / "log"));
  bus->address_ = *address;
  return bus;
}

PrivateBus::~PrivateBus() {
  // The daemon goes first, as its socket, log and configuration are in the folder removed next.
  stop_process(pid_);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

// --- bus services ---------------------------------------------------------------------------

struct BusService::Impl {
  // Runs on the service's thread without the mutex held. A null result, or no handler at all,
  // sends an empty reply.
  Handler handler;
  // Values in GVariant text form, parsed at each read: "true" gives a boolean and "'abc'" a
  // string. Set before the thread starts and not changed afterwards, so they need no lock.
  std::map<std::string, std::string> properties;
  std::thread thread;
  // A context of the service's own, so calls are answered even while the test blocks and no main
  // loop runs in it.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  // Guards `calls`, `unanswered` and `held`, which the service thread changes while the test reads
  // or sets them. Mutable, as the const methods lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Call> calls;
  std::map<std::string, int> unanswered;           // method -> calls still to leave
  std::vector<GDBusMethodInvocation*> held;        // calls left without an answer

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface_name,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gchar* text = g_variant_print(parameters, FALSE);
    // The parameters belong to the invocation, which is gone after the reply; the extra reference
    // lets recorded calls keep them.
    Call call{sender ? sender : "", interface_name, method, text,
              std::shared_ptr<GVariant>(g_variant_ref(parameters), g_variant_unref)};
    g_free(text);
    bool answer = true;
    {
      // The lock is released before the handler runs, so a handler may be slow or look at calls()
      // without a deadlock.
      std::lock_guard lock(impl->mutex);
      auto left = impl->unanswered.find(method);
      if (left != impl->unanswered.end() && left->second > 0) {
        // With leave_unanswered("Ping", 2) the first two Ping calls go 2 to 1 to 0 and are held;
        // the third finds 0 and is answered.
        --left->second;
        impl->held.push_back(invocation);
        answer = false;
      }
    }
    // A held call skips the handler but is still recorded below.
    GVariant* reply = answer && impl->handler ? impl->handler(call) : nullptr;
    {
      std::lock_guard lock(impl->mutex);
      // Recorded after the handler and before the reply: a test that sees the call knows the
      // handler is done, and a caller that has its reply finds the call in the list.
      impl->calls.push_back(call);
    }
    impl->changed.notify_all();
    // Uses up the invocation and takes over a floating reply, so neither is released here.
    if (answer) g_dbus_method_invocation_return_value(invocation, reply);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto it = impl->properties.find(property);
    if (it == impl->properties.end()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
      return nullptr;
    }
    // Text that does not parse sets `error` and returns null, which reaches the caller as a D-Bus
    // error.
    return g_variant_parse(nullptr, it->second.c_str(), nullptr, nullptr, error);
  }
};

Result<std::unique_ptr<BusService>> BusService::start(const std::string& address, const std::string& name,
                                                      const std::string& object_path,
                                                      const std::string& introspection_xml, Handler handler,
                                                      std::map<std::string, std::string> properties) {
  std::unique_ptr<BusService> service(new BusService());
  service->impl_ = std::make_unique<Impl>();
  Impl* impl = service->impl_.get();
  impl->handler = std::move(handler);
  impl->properties = std::move(properties);
  // Carries the outcome of the setup from the service thread; start() blocks on it and so returns
  // only a service that already holds its name, or a failure.
  std::promise<std::string> ready;  // empty text: serving
  auto started = ready.get_future();
  // The strings are captured by copy because the thread runs on after start() has returned.
  impl->thread = std::thread([impl, address, name, object_path, introspection_xml, &ready] {
    impl->context = g_main_context_new();
    // Must come before the objects are registered: GDBus delivers their calls to the context that
    // is the thread's default at registration.
    g_main_context_push_thread_default(impl->context);
    impl->loop = g_main_loop_new(impl->context, FALSE);
    GError* error = nullptr;
    std::string problem;
    impl->connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // Each later step runs only if the ones before it succeeded, so the first error stays in
    // `error` and is reported once, below.
    if (impl->connection != nullptr) impl->node = g_dbus_node_info_new_for_xml(introspection_xml.c_str(), &error);
    if (impl->node != nullptr) {
      static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
      for (GDBusInterfaceInfo** i = impl->node->interfaces; i != nullptr && *i != nullptr && !error; ++i) {
        const guint id = g_dbus_connection_register_object(impl->connection, object_path.c_str(), *i, &vtable,
                                                           impl, nullptr, &error);
        if (id != 0) impl->registrations.push_back(id);
      }
    }
    // The name is claimed after the objects are registered, so a client that sees the name appear
    // can call them at once.
    if (error == nullptr) {
      GVariant* reply = g_dbus_connection_call_sync(
          impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // Any result but 1 counts as a failure, even though the call itself went through.
        if (result != 1) problem = "the name " + name + " is taken";
      }
    }
    if (error != nullptr) {
      problem = error->message;
      g_error_free(error);
    }
    ready.set_value(problem);
    // Without a working service the loop is not entered, and the thread ends so that the
    // destructor can join it.
    if (problem.empty()) g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
  const std::string problem = started.get();
  if (!problem.empty()) return failure(problem);  // the destructor joins and cleans up
  return service;
}

BusService::~BusService() {
  if (!impl_) return;
  if (impl_->loop != nullptr) {
    // The quit runs as a job of the service's context, not directly. A direct quit could arrive
    // before g_main_loop_run() has begun and be lost; a queued job waits until the loop runs.
    g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, impl_->loop);
  }
  // After the join no other thread touches Impl, so the rest needs no lock.
  if (impl_->thread.joinable()) impl_->thread.join();
  // Callers still waiting get an error instead of sitting out their own timeout. This needs the
  // connection, so it comes before the close.
  for (GDBusMethodInvocation* invocation : impl_->held) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the service ended");
  }
  if (impl_->connection != nullptr) {
    for (guint id : impl_->registrations) g_dbus_connection_unregister_object(impl_->connection, id);
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
  }
  if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
  if (impl_->context != nullptr) g_main_context_unref(impl_->context);
}

// Sets the count, replacing what was left of an earlier one; 0 goes back to answering. Only the
// method name is compared, not the interface.
void BusService::leave_unanswered(const std::string& method, int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->unanswered[method] = count;
}

// Returns a copy, so the caller can go through it while new calls arrive.
std::vector<BusService::Call> BusService::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// `pred` is checked at once, so calls made earlier count, and again after each new call. It runs
// with the mutex held and must use only the list it is given: calls() on the same service would
// deadlock.
bool BusService::wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->calls); });
}

// Sends from the service's own connection, so the receiver sees the service as the sender. Blocks
// the calling thread for up to 10000 ms. A floating `parameters` is taken over by the call.
Result<std::shared_ptr<GVariant>> BusService::call(const std::string& destination, const std::string& object_path,
                                     const std::string& interface_name, const std::string& method,
                                     GVariant* parameters) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl_->connection, destination.c_str(), object_path.c_str(),
                                                interface_name.c_str(), method.c_str(), parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    return failure(message);
  }
  return std::shared_ptr<GVariant>(reply, g_variant_unref);
}

// --- a screen with a window manager ----------------------------------------------------------

Result<std::unique_ptr<ManagedScreen>> ManagedScreen::start(int width, int height, int panel_height) {
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) return failure("Xvfb is not installed (package xvfb)");
  const auto openbox = find_program("openbox");
  if (!openbox) return failure("openbox is not installed (scripts/install-deps.sh installs it)");
  // Both programs are known to exist by now. From here on the destructor ends whichever of them
  // has started.
  std::unique_ptr<ManagedScreen> screen(new ManagedScreen());
  auto dir = make_temp_dir("kelvo-screen");
  if (!dir.ok()) return std::move(dir).take_failure();
  screen->dir_ = *dir;
  // One desktop; the margin at the bottom is left out of the work area like a panel.
  const fs::path config = screen->dir_ / "rc.xml";
  write_text(config, R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>)" + std::to_string(panel_height) + R"(</bottom><left>0</left><right>0</right></margins>
  <desktops><number>1</number></desktops>
  <focus><focusNew>yes</focusNew></focus>
  <placement><policy>Smart</policy></placement>
</openbox_config>
)");
  const int log_fd = ::open((screen->dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int display_pipe[2];
  if (log_fd < 0 || ::pipe2(display_pipe, O_CLOEXEC) != 0) return failure("cannot prepare the display");
  // The form Xvfb expects, with 24-bit colour: 1280 and 800 give "1280x800x24".
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // With -displayfd the server picks a free display number itself and writes it to fd 3, so
  // screens of parallel tests do not collide. -noreset keeps it from resetting when its last
  // client leaves, as the probe below does.
  auto server = spawn({*xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", size, "-noreset"},
                      environment_with({}), log_fd, {}, display_pipe[1], SIGTERM);
  ::close(display_pipe[1]);
  if (!server.ok()) {
    ::close(log_fd);
    ::close(display_pipe[0]);
    return std::move(server).take_failure();
  }
  screen->server_ = *server;
  // Also serves as the wait for readiness, since the number is written once the server accepts
  // connections.
  auto number = read_line(display_pipe[0], 20s);
  ::close(display_pipe[0]);
  if (!number.ok()) {
    ::close(log_fd);
    return failure("Xvfb did not start: " + number.error());
  }
  screen->display_ = ":" + *number;
  auto manager = spawn({*openbox, "--config-file", config.string()}, environment_with({screen->env()}), log_fd, {},
                       -1, SIGTERM);
  ::close(log_fd);
  if (!manager.ok()) return std::move(manager).take_failure();
  screen->manager_ = *manager;
  // Ready once the window manager has published the work area it manages.
  GdkDisplay* display = gdk_display_open(screen->display_.c_str());
  if (display == nullptr) return failure("cannot open " + screen->display_);
  GdkAtom workarea = gdk_atom_intern_static_string("_NET_WORKAREA");
  GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
  // The manager is another process, so the property is polled. gdk_display_sync() makes a round
  // trip to the server each time, and a missing or empty property means not yet.
  const bool ready = wait_until(
      [&] {
        GdkAtom type{};
        gint format = 0, length = 0;
        guchar* data = nullptr;
        gdk_display_sync(display);
        const bool found = gdk_property_get(root, workarea, GDK_NONE, 0, 4, FALSE, &type, &format, &length, &data);
        g_free(data);
        return found && length > 0;
      },
      20s);
  // The probe's connection is closed on success and on timeout alike, before either return.
  gdk_display_close(display);
  if (!ready) return failure("the window manager did not start: " + read_text(screen->dir_ / "log"));
  return screen;
}

ManagedScreen::~ManagedScreen() {
  // The manager is a client of the server, so it is stopped first.
  stop_process(manager_);
  stop_process(server_);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

// --- GTK -------------------------------------------------------------------------------------

namespace {

struct GtkState {
  std::once_flag once;
  Status status;
  std::string display;
};

// A local static is built on first use, so it also works when called during the static
// initialisation of another file.
GtkState& gtk_state() {
  static GtkState state;
  return state;
}

Status start_gtk(GtkState& state) {
  // Quiet and self-contained: no accessibility bus, no dconf, the X11 back end.
  setenv("NO_AT_BRIDGE", "1", 1);
  // These are set before gtk_init_check(), as GTK and GDK read them while starting.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("GDK_BACKEND", "x11", 1);
  // A display is already open, so GTK is set up and no server is needed.
  if (gdk_display_get_default() != nullptr) return {};
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) return failure("Xvfb is not installed (package xvfb)");
  int display_pipe[2];
  if (::pipe2(display_pipe, O_CLOEXEC) != 0) return failure(errno_text(errno));
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Started from the test's main thread, so it lives as long as the process; it is told
  // to end (and remove its socket) when the process does.
  auto pid = spawn({*xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24", "-noreset"},
                   environment_with({}), null_fd, {}, display_pipe[1], SIGTERM);
  ::close(display_pipe[1]);
  ::close(null_fd);
  if (!pid.ok()) {
    ::close(display_pipe[0]);
    return std::move(pid).take_failure();
  }
  auto number = read_line(display_pipe[0], 20s);
  ::close(display_pipe[0]);
  if (!number.ok()) return failure("Xvfb did not start: " + number.error());
  state.display = ":" + *number;
  // gtk_init_check() connects to the display named here, and processes spawned later inherit it.
  setenv("DISPLAY", state.display.c_str(), 1);
  if (!gtk_init_check(nullptr, nullptr)) return failure("gtk_init_check failed on " + state.display);
  return {};
}

}  // namespace

// The setup is tried once per process. A failure is remembered as well, so later calls return the
// same error without another attempt.
Status ensure_gtk() {
  GtkState& state = gtk_state();
  std::call_once(state.once, [&] { state.status = start_gtk(state); });
  return state.status;
}

// Prefers the current DISPLAY and falls back on the one stored by ensure_gtk(), which is empty if
// no server was started.
std::string gtk_display_env() {
  const char* display = std::getenv("DISPLAY");
  return std::string("DISPLAY=") + (display ? display : gtk_state().display.c_str());
}

// Runs the default main context between checks, so GTK and GLib callbacks happen inside this call.
// It does not block for events and sleeps 2 ms only when there was nothing to do.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
}

// Dispatches no events, so it suits conditions brought about by other processes or threads; one
// that depends on a main loop callback needs pump_until(). As there, the condition is tested at
// least once, even with a timeout of 0.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

// The children of `parent` for which `chosen(proc folder, stat line, state)` holds, read
// from /proc/<pid>/stat ("pid (comm) state ppid …").
template <class Chosen>
std::vector<pid_t> children_of(pid_t parent, Chosen chosen) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the folders of processes have purely numeric names.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    // The last ")" is looked for because a process name may itself hold brackets and spaces: "7
    // (a) b) S 1" leaves " S 1", giving state S and parent 1. A process that ended since the
    // listing reads as empty text and is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    if (chosen(entry.path(), stat, state)) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

}  // namespace

// Finds direct children only. The state is not looked at, so one that has ended but is not yet
// reaped is still listed.
std::vector<pid_t> web_processes(pid_t parent) {
  // The process name is cut to 15 characters.
  return children_of(parent, [](const fs::path&, const std::string& stat, const std::string&) {
    return stat.find("(WebKitWebProces") != std::string::npos;
  });
}

std::vector<pid_t> window_processes(pid_t parent) {
  // A zombie has ended.
  return children_of(parent, [](const fs::path& proc, const std::string&, const std::string& state) {
    // The arguments in cmdline are separated by NULs, which read_text() keeps, so the search
    // covers the whole command line.
    return state != "Z" && read_text(proc / "cmdline").find("--window-process=") != std::string::npos;
  });
}

int web_process_count(pid_t parent) { return static_cast<int>(web_processes(parent).size()); }

// A file that is missing or cannot be opened gives an empty string, which children_of() relies on
// for processes that vanish.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const fs::path& file, const std::string& text, unsigned mode) {
  {
    // The inner scope closes the stream, so the text is on file before the mode is set and before
    // a caller starts a program that reads it. The chmod() after it gives exactly `mode`, whatever
    // the umask.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(file.c_str(), mode);
}

}  // namespace kelvo::testing
