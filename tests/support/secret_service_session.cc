#include "support/secret_service_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/private_home.h"

extern char** environ;

namespace kelvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(10);

// The password the test keyring is created and unlocked with.
constexpr std::string_view kKeyringPassword = "kelvo-test-keyring";

SecretServiceSessionError unavailable(std::string message) { return {true, std::move(message)}; }
SecretServiceSessionError broken(std::string message) { return {false, std::move(message)}; }

std::string errno_text(int error) { return std::strerror(error); }

std::string read_log(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().empty() ? "(no output)" : text.str();
}

// The absolute path of `name` on PATH, or none.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// This process's environment with `overrides` (NAME=value) in place of those names, and
// the display variables left out so that no daemon reaches the user's desktop.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = name_of(entry);
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "GNOME_KEYRING_CONTROL") continue;
    bool overridden = false;
    for (const auto& o : overrides) overridden = overridden || name_of(o) == name;
    if (!overridden) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct ChildIo {
  int stdin_fd;
  int stdout_fd;
  int stderr_fd;
};

// Starts `program` with `args` (argv, no shell) in a process group of its own. The child
// is killed should this thread end first, so a crashed test leaves no daemon behind.
Result<pid_t> spawn(const std::string& program, std::vector<std::string> args,
                    std::vector<std::string> env, ChildIo io) {
  args.insert(args.begin(), program);
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  int report[2];  // the child writes its errno here when exec fails
  if (pipe2(report, O_CLOEXEC) != 0) return failure(errno_text(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return failure(errno_text(error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (dup2(io.stdin_fd, 0) < 0 || dup2(io.stdout_fd, 1) < 0 || dup2(io.stderr_fd, 2) < 0) {
      const int error = errno;
      (void)!write(report[1], &error, sizeof error);
      _exit(127);
    }
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    (void)!write(report[1], &error, sizeof error);
    _exit(127);
  }
  close(report[1]);
  int child_error = 0;
  ssize_t got;
  do {
    got = read(report[0], &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == sizeof child_error) {
    waitpid(pid, nullptr, 0);
    return failure("cannot run " + program + ": " + errno_text(child_error));
  }
  return pid;
}

bool has_exited(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM to the child's process group, SIGKILL after 5 s; always reaps the child.
void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (has_exited(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int open_log(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Status write_private_file(const std::string& path, std::string_view text) {
  const int fd = open_log(path);
  if (fd < 0) return failure("cannot create " + path + ": " + errno_text(errno));
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!ok) return failure("cannot write " + path);
  return {};
}

// A session bus that listens only on a socket in `root` and has no service files, so
// nothing is ever started on demand.
std::string bus_config(const std::string& root) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" + root + R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Reads the first line the bus prints (its address) within the start timeout.
Result<std::string> read_address(int fd) {
  std::string text;
  const auto deadline = Clock::now() + kStartTimeout;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return failure("no address within 10 s");
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return failure("no address within 10 s");
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("the bus exited before printing its address");
    text.append(buf, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Waits until the Secret Service on `address` answers with a default collection. Asked
// over a private connection, so libsecret's shared one is first made by the test itself.
Status wait_for_default_collection(const std::string& address, pid_t keyring_pid,
                                   const std::string& keyring_log) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::string message = std::string("cannot connect to the private bus: ") + error->message;
    g_error_free(error);
    return failure(message);
  }
  Status outcome = failure("");
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    if (has_exited(keyring_pid)) {
      outcome = failure("gnome-keyring-daemon exited; log: " + read_log(keyring_log));
      break;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (reply != nullptr) {
      const gchar* path = nullptr;
      g_variant_get(reply, "(&o)", &path);
      const bool ready = path != nullptr && std::string_view(path) != "/";
      g_variant_unref(reply);
      if (ready) {
        outcome = {};
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!outcome.ok() && outcome.error().empty()) {
    outcome = failure("the Secret Service has no default collection after 10 s; log: " +
                      read_log(keyring_log));
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return outcome;
}

std::vector<std::string> daemon_environment(const std::string& root,
                                            const std::string& address) {
  std::vector<std::string> overrides = private_home_environment(root);
  if (!address.empty()) overrides.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return child_environment(overrides);
}

std::unique_ptr<SecretServiceSession> g_session;
std::optional<SecretServiceSessionError> g_start_failure;

// Stops the session once every test of the process has run.
class SessionEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { g_session.reset(); }
};

// Registers it before main, as gtest asks; the registration stores nothing of this
// file (start-up code is checked by scripts/check-static-init.sh).
struct SessionEnvironmentRegistration {
  SessionEnvironmentRegistration() { ::testing::AddGlobalTestEnvironment(new SessionEnvironment); }
};
[[maybe_unused]] const SessionEnvironmentRegistration g_environment_registration;

}  // namespace

Result<SecretServiceSession*, SecretServiceSessionError> SecretServiceSession::shared() {
  if (g_session) return g_session.get();
  if (g_start_failure) return failure(*g_start_failure);
  std::unique_ptr<SecretServiceSession> session(new SecretServiceSession());
  if (auto started = session->start(); !started.ok()) {
    g_start_failure = started.error();
    return std::move(started).take_failure();  // the destructor cleans up what did start
  }
  g_session = std::move(session);
  return g_session.get();
}

Result<void, SecretServiceSessionError> SecretServiceSession::start() {
  const auto dbus_daemon = find_program("dbus-daemon");
  if (!dbus_daemon) return failure(unavailable("dbus-daemon is not installed (package dbus)"));
  if (!find_program("gnome-keyring-daemon")) {
    return failure(unavailable("gnome-keyring-daemon is not installed (package gnome-keyring)"));
  }

  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-keyring-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return failure(broken("mkdtemp failed: " + errno_text(errno)));
  }
  root_ = pattern;
  // The daemons' home and XDG folders, checked here so that a folder that cannot be
  // made is named instead of surfacing as a daemon's failure.
  private_home_environment(root_);
  for (const char* dir : {"/home", "/data", "/config", "/cache", "/state", "/runtime"}) {
    if (access((root_ + dir).c_str(), W_OK) != 0) {
      return failure(broken("cannot create " + root_ + dir + ": " + errno_text(errno)));
    }
  }

  // The bus prints its address on the pipe and stays in the foreground, so its pid is ours.
  const std::string config = root_ + "/bus.conf";
  if (auto written = write_private_file(config, bus_config(root_)); !written.ok()) {
    return failure(broken(written.error()));
  }
  const std::string bus_log = root_ + "/dbus.log";
  const int bus_log_fd = open_log(bus_log);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int address_pipe[2] = {-1, -1};
  if (bus_log_fd < 0 || null_fd < 0 || pipe2(address_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    for (int fd : {bus_log_fd, null_fd}) {
      if (fd >= 0) close(fd);
    }
    return failure(broken("cannot prepare the bus's output: " + errno_text(error)));
  }
  auto bus = spawn(*dbus_daemon,
                   {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                   daemon_environment(root_, ""), {null_fd, address_pipe[1], bus_log_fd});
  close(address_pipe[1]);
  close(bus_log_fd);
  close(null_fd);
  if (!bus.ok()) {
    close(address_pipe[0]);
    return failure(unavailable("no D-Bus session bus can be started: " + bus.error()));
  }
  bus_pid_ = *bus;
  auto address = read_address(address_pipe[0]);
  close(address_pipe[0]);
  if (!address.ok()) {
    return failure(unavailable("no D-Bus session bus can be started: " + address.error() +
                               "; log: " + read_log(bus_log)));
  }
  address_ = *address;

  // From here on libsecret in this process uses the private bus.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_bus_address_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  bus_address_set_ = true;

  if (auto keyring = ensure_keyring(); !keyring.ok()) return failure(broken(keyring.error()));
  return {};
}

Status SecretServiceSession::ensure_keyring() {
  if (keyring_pid_ > 0 && !has_exited(keyring_pid_)) return {};
  keyring_pid_ = -1;
  const auto keyring_daemon = find_program("gnome-keyring-daemon");
  if (!keyring_daemon) return failure("gnome-keyring-daemon is not installed");
  // libsecret caches its proxy of the service, with the transfer session opened with the
  // keyring that was stopped; the next call must open a new one.
  secret_service_disconnect();

  // `--unlock` reads the password from standard input up to its end. On a fresh HOME the
  // daemon then creates the "login" keyring with that password, unlocked, and points the
  // "default" alias at it: that is the collection libsecret's SECRET_COLLECTION_DEFAULT
  // stores into. (Without --unlock there is no default collection, and creating one would
  // need a desktop prompt.) Started again, it unlocks the same keyring with the same password.
  const std::string keyring_log = root_ + "/keyring-" + std::to_string(++keyring_starts_) + ".log";
  const int keyring_log_fd = open_log(keyring_log);
  int password_pipe[2];
  if (keyring_log_fd < 0 || pipe2(password_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    if (keyring_log_fd >= 0) close(keyring_log_fd);
    return failure("cannot prepare the keyring's input: " + errno_text(error));
  }
  auto keyring = spawn(*keyring_daemon, {"--foreground", "--unlock", "--components=secrets"},
                       daemon_environment(root_, address_),
                       {password_pipe[0], keyring_log_fd, keyring_log_fd});
  close(password_pipe[0]);
  close(keyring_log_fd);
  if (!keyring.ok()) {
    close(password_pipe[1]);
    return std::move(keyring).take_failure();
  }
  keyring_pid_ = *keyring;
  const bool sent = write(password_pipe[1], kKeyringPassword.data(), kKeyringPassword.size()) ==
                    static_cast<ssize_t>(kKeyringPassword.size());
  close(password_pipe[1]);
  if (!sent) return failure("cannot hand the keyring its password");
  return wait_for_default_collection(address_, keyring_pid_, keyring_log);
}

void SecretServiceSession::stop_keyring() {
  stop_process(keyring_pid_);
  keyring_pid_ = -1;
}

SecretServiceSession::~SecretServiceSession() {
  if (bus_address_set_) {
    // A shared connection whose bus goes away ends the process (exit-on-close), so
    // libsecret's proxy and GLib's shared connection are let go before the bus stops.
    secret_service_disconnect();
    if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(shared, FALSE);
      g_dbus_connection_close_sync(shared, nullptr, nullptr);
      g_object_unref(shared);
    }
  }
  stop_process(keyring_pid_);
  stop_process(bus_pid_);
  if (bus_address_set_) {
    if (saved_bus_address_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_address_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  if (!root_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

void require_keyring_bus(std::string& bus_address) {
  auto session = SecretServiceSession::shared();
  if (!session.ok()) {
    if (session.error().unavailable) GTEST_SKIP() << session.error().message;
    FAIL() << "cannot start the private Secret Service: " << session.error().message;
  }
  auto keyring = (*session)->ensure_keyring();
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  bus_address = bus;
}

}  // namespace kelvo::testing
