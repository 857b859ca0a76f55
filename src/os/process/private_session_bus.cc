#include "os/process/private_session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace kelvo {
namespace {

constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
// How long the new bus may take to say its address on a loaded machine.
constexpr int kAddressWaitMs = 10000;

// Whether the environment leaves the session bus to GLib's autolaunch.
bool bus_is_missing() {
  const char* given = std::getenv(kBusVariable);
  const char* own = std::getenv(kOwnSessionBusVariable);
  if (given != nullptr && !(own != nullptr && std::string_view(given) == own)) return false;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    struct stat st {};
    const std::string user_bus = std::string(runtime) + "/bus";
    if (::stat(user_bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return false;
  }
  return true;
}

// The first line the bus writes to `fd` (its address), waiting up to kAddressWaitMs.
std::string read_address(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAddressWaitMs);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 4096) return {};
  }
  return text.substr(0, text.find('\n'));
}

void end_bus(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

PrivateSessionBus PrivateSessionBus::start_if_missing() {
  if (!bus_is_missing() || ::access(kDaemon, X_OK) != 0) return PrivateSessionBus(-1);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return PrivateSessionBus(-1);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return PrivateSessionBus(-1);
  if (pid == 0) {
    // The bus ends when the program does, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The address goes to descriptor 3, the only one kept open.
    if (write_end.get() == 3) {
      if (::fcntl(3, F_SETFD, 0) != 0) ::_exit(127);
    } else if (::dup2(write_end.get(), 3) < 0) {
      ::_exit(127);
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);  // its notes (an fd limit it may not raise) are not the program's
    }
    char* const argv[] = {const_cast<char*>(kDaemon), const_cast<char*>("--session"),
                          const_cast<char*>("--nofork"), const_cast<char*>("--print-address=3"), nullptr};
    ::execv(kDaemon, argv);
    ::_exit(127);
  }
  write_end.reset();
  const std::string address = read_address(read_end.get());
  if (address.empty()) {
    std::fputs("[kelvon] no session bus, and one of its own did not start: the credential store and the tray are away\n",
               stderr);
    end_bus(pid);
    return PrivateSessionBus(-1);
  }
  ::setenv(kBusVariable, address.c_str(), 1);
  ::setenv(kOwnSessionBusVariable, address.c_str(), 1);
  return PrivateSessionBus(pid);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ > 0) end_bus(pid_);
}

}  // namespace kelvo
