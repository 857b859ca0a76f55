#include "shell/desktop/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "base/io_error.h"
#include "base/record_kit/record_io.h"
#include "base/unique_fd.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::desktop {
namespace {

struct HandoverMessage {
  std::vector<std::string> args;
  std::string cwd;
};

}  // namespace
}  // namespace kelvo::desktop

namespace kelvo::kit {
template <>
struct RecordSpec<desktop::HandoverMessage> {
  using R = desktop::HandoverMessage;
  static constexpr std::string_view name = "HandoverMessage";
  static constexpr auto fields = std::tuple{
      field("args", &R::args).required(),
      field("cwd", &R::cwd).required(),
  };
};
}  // namespace kelvo::kit

namespace kelvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHandoverTimeout = std::chrono::seconds(5);
// How long a running copy waits for one launch's whole message.
constexpr auto kReadTimeout = std::chrono::seconds(5);
constexpr std::string_view kAck = "{\"ok\":true}\n";

Failure<std::string> os_failure(int errnum) {
  return failure(io_error_code(IoError::from_errno(errnum)));
}

// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A socket address for `path`. A path too long for sun_path is reached through the
// folder's descriptor (/proc/self/fd/N/name), which `dir_fd` then holds open.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, UniqueFd& dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    dir_fd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return os_failure(errno);
    text = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof addr.sun_path) return failure("invalid_path");
  }
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads until the peer closes its side; none when it sends more than `cap` bytes, stalls
// past the deadline, or the connection fails.
std::optional<std::string> read_until_eof(int fd, size_t cap, Clock::time_point deadline) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > cap) return std::nullopt;
      continue;
    }
    if (n == 0) return data;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
  }
}

// Sends all of `data`; the error code of the failure.
Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return failure("timeout");
      continue;
    }
    return failure("connection_failed");
  }
  return {};
}

Result<HandoverMessage> parse_message(std::string_view json) {
  auto read = kit::read_json_text<HandoverMessage>(json);
  if (!read.ok()) return failure("invalid_json");
  HandoverMessage message = std::move(read).value();
  if (message.args.empty() || message.args.size() > kInstanceMessageMaxArgs) {
    return failure("invalid_input");
  }
  if (!message.cwd.empty() && message.cwd.front() != '/') return failure("invalid_input");
  return message;
}

// Why a handover did not go through, and whether trying again may help.
struct HandoverError {
  std::string code;
  bool retry = false;
};

Result<void, HandoverError> hand_over(const std::filesystem::path& socket_path,
                                      std::string_view message, Clock::time_point deadline) {
  UniqueFd dir_fd;
  auto addr = socket_address(socket_path, dir_fd);
  if (!addr.ok()) return failure(HandoverError{addr.error()});
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failure(HandoverError{io_error_code(IoError::from_errno(errno))});
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int error = errno;
    if (error == EAGAIN || error == EINPROGRESS) {
      // The running copy's backlog is full: it is busy, not gone.
      return failure(HandoverError{"connection_failed", true});
    }
    // No socket yet (the holder is starting) or nobody listening (it is ending).
    const bool retry = error == ENOENT || error == ECONNREFUSED;
    return failure(HandoverError{"connection_failed", retry});
  }
  if (auto sent = send_all(fd.get(), message, deadline); !sent.ok()) {
    return failure(HandoverError{sent.error()});
  }
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_until_eof(fd.get(), 4096, deadline);
  if (!answer) {
    return failure(HandoverError{remaining_ms(deadline) == 0 ? "timeout" : "connection_failed"});
  }
  if (*answer != kAck) return failure(HandoverError{"connection_failed"});
  return {};
}

}  // namespace

struct SingleInstance::State {
  LaunchHandler on_launch;
  std::mutex mutex;  // serialises acquire and release
  std::atomic<bool> primary = false;
  UniqueFd lock_fd;
  UniqueFd listen_fd;
  UniqueFd wake_read, wake_write;
  UniqueFd socket_dir_fd;
  std::filesystem::path socket_path;
  std::thread listener;

  Status listen_on(const std::filesystem::path& path);
  void listen_loop();
  void serve(int conn);
};

Status SingleInstance::State::listen_on(const std::filesystem::path& path) {
  // Only the lock holder gets here: a socket file left by a copy that died is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  auto addr = socket_address(path, socket_dir_fd);
  if (!addr.ok()) return std::move(addr).take_failure();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_failure(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return os_failure(errno);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return os_failure(error);
  }
  wake_read.reset(pipe_fds[0]);
  wake_write.reset(pipe_fds[1]);
  listen_fd = std::move(fd);
  socket_path = path;
  listener = std::thread([this] { listen_loop(); });
  return {};
}

void SingleInstance::State::listen_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::cerr << "[single-instance] poll failed: " << std::strerror(errno) << std::endl;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.valid()) serve(conn.get());
  }
}

void SingleInstance::State::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    std::cerr << "[single-instance] refused a connection of another user" << std::endl;
    return;
  }
  const auto deadline = Clock::now() + kReadTimeout;
  auto data = read_until_eof(conn, kInstanceMessageMaxBytes, deadline);
  if (!data) {
    std::cerr << "[single-instance] dropped a launch message (too large, stalled or cut off)"
              << std::endl;
    return;
  }
  auto message = parse_message(*data);
  if (!message.ok()) {
    std::cerr << "[single-instance] dropped a launch message: " << message.error() << std::endl;
    return;
  }
  if (on_launch) on_launch(std::move(message->args), std::move(message->cwd));
  (void)send_all(conn, kAck, deadline);
}

SingleInstance::SingleInstance(LaunchHandler on_launch) : state_(std::make_unique<State>()) {
  state_->on_launch = std::move(on_launch);
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::is_primary() const { return state_->primary; }

Result<InstanceRole> SingleInstance::acquire(const std::vector<std::string>& args) {
  std::lock_guard lock(state_->mutex);
  if (state_->primary) return InstanceRole::primary;
  if (args.size() > kInstanceMessageMaxArgs) return failure("invalid_input");
  std::vector<std::string> clean;
  clean.reserve(args.size());
  for (const auto& a : args) clean.push_back(valid_utf8(a));
  HandoverMessage outgoing{std::move(clean), valid_utf8(current_folder())};
  if (!outgoing.cwd.empty() && outgoing.cwd.front() != '/') outgoing.cwd.clear();
  const std::string message = kit::to_json_compact(outgoing);
  if (message.size() > kInstanceMessageMaxBytes) return failure("invalid_input");

  auto dir = ensure_private_temp_dir();
  if (!dir.ok()) return std::move(dir).take_failure();
  const std::filesystem::path lock_path = *dir / kInstanceLockName;
  const std::filesystem::path socket_path = *dir / kInstanceSocketName;
  UniqueFd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return os_failure(errno);

  const auto deadline = Clock::now() + kHandoverTimeout;
  for (;;) {
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (auto listening = state_->listen_on(socket_path); !listening.ok()) {
        return std::move(listening).take_failure();  // closing lock_fd unlocks
      }
      state_->lock_fd = std::move(lock_fd);
      state_->primary = true;
      return InstanceRole::primary;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(errno);
    auto handed = hand_over(socket_path, message, deadline);
    if (handed.ok()) return InstanceRole::handed_over;
    if (!handed.error().retry || remaining_ms(deadline) == 0) return failure(handed.error().code);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::release() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.primary) return;
  const char wake = 1;
  (void)!::write(s.wake_write.get(), &wake, 1);
  if (s.listener.joinable()) s.listener.join();
  s.listen_fd.reset();
  // Removed while the lock is still held, so a new copy's socket is never removed.
  ::unlink(s.socket_path.c_str());
  s.socket_dir_fd.reset();
  s.wake_read.reset();
  s.wake_write.reset();
  s.lock_fd.reset();
  s.primary = false;
}

}  // namespace kelvo::desktop
