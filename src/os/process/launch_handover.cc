/*
 * Decides whether a launch becomes the running copy or is passed to the one already there. The
 * launch is first turned into a bounded JSON message; then the lock file is tried, and when
 * another process holds it the message goes over that copy's socket and must be acknowledged.
 * Failures that a starting or ending copy explains lead to another round of lock and socket, all
 * under one deadline. The lock lasts as long as its descriptor, so whoever receives the outcome
 * must keep it open. The message parser, the address builder and the two socket loops also serve
 * callers outside these steps.
 */
#include "os/process/launch_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/io_error.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::kit {
template <>
struct RecordSpec<desktop::LaunchMessage> {
  using R = desktop::LaunchMessage;
  static constexpr std::string_view name = "LaunchMessage";
  static constexpr auto fields = std::tuple{
      field("args", &R::args).required(),
      field("cwd", &R::cwd).required(),
  };
};
}  // namespace kelvo::kit

namespace kelvo::desktop {
namespace {

// Covers all the attempts of one launch together, not each one.
constexpr auto kHandoverTimeout = std::chrono::seconds(5);

Failure<std::string> os_failure(int errnum) { return failure(io_error_code(IoError::from_errno(errnum))); }

// Empty when the folder can't be read, for instance because it was removed; the launch goes on
// without it.
std::string current_folder() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Rounds down, so less than a whole millisecond left counts as passed.
int remaining_ms(InstanceClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - InstanceClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes (false).
bool wait_ready(int fd, short events, InstanceClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // Worked out again on each round, so interrupting signals can't stretch the wait.
    const int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Why a handover did not go through, and whether trying again may help.
struct HandoverError {
  std::string code;
  bool retry = false;
};

// Makes one attempt: connect, check who listens, send, read the answer. The error says whether
// another attempt may help; the waiting and repeating are left to take_lock_or_hand_over.
Result<void, HandoverError> hand_over(const std::filesystem::path& socket_path, std::string_view message,
                                      InstanceClock::time_point deadline) {
  // Must stay open until connect is done, because the address of a long path leads through this
  // descriptor.
  UniqueFd dir_fd;
  auto addr = instance_socket_address(socket_path, dir_fd);
  if (!addr.ok()) return failure(HandoverError{addr.error()});
  // Non-blocking, so that a full backlog makes connect fail at once instead of holding this
  // process past the deadline.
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
  // Only a copy of this user's is handed the launch (a link may carry a code): the
  // folder is private, but a folder above it may not be.
  ucred listener{};
  socklen_t listener_len = sizeof listener;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &listener, &listener_len) != 0 || listener.uid != ::geteuid()) {
    return failure(HandoverError{"connection_failed"});
  }
  // From here a connection closed without an answer (at its end, or reset) is a copy
  // that is ending: it did not take the launch, or went before it could read it.
  if (auto sent = send_whole(fd.get(), message, deadline); !sent.ok()) {
    // A timeout isn't retried, as it has used up the deadline that further attempts would share.
    return failure(HandoverError{sent.error(), sent.error() == "connection_failed"});
  }
  ::shutdown(fd.get(), SHUT_WR);
  // The shutdown above closes only the sending side: the peer can see where the message ends, and
  // its answer still comes back on the same connection.
  auto answer = read_until_end(fd.get(), 4096, deadline);
  // No value can mean a timeout, a socket error or an answer over the cap; the clock is what tells
  // the first from the others.
  if (!answer) {
    if (remaining_ms(deadline) == 0) return failure(HandoverError{"timeout"});
    return failure(HandoverError{"connection_failed", true});
  }
  if (answer->empty()) return failure(HandoverError{"connection_failed", true});
  // Any other answer came from a copy that is alive and replied, so asking again is not tried.
  if (*answer != kInstanceAck) return failure(HandoverError{"connection_failed"});
  return {};
}

}  // namespace

Result<std::string> launch_message_text(const std::vector<std::string>& args) {
  if (args.size() > kInstanceMessageMaxArgs) return failure("invalid_input");
  LaunchMessage outgoing;
  outgoing.args.reserve(args.size());
  for (const auto& a : args) outgoing.args.push_back(utf8_lossy(a));
  outgoing.cwd = utf8_lossy(current_folder());
  // parse_launch_message refuses a message whose folder is relative but accepts an empty one, so
  // such a folder is dropped rather than losing the launch.
  if (!outgoing.cwd.empty() && outgoing.cwd.front() != '/') outgoing.cwd.clear();
  std::string message = kit::to_json_compact(outgoing);
  // Measured on the finished JSON, since escaping can make it longer than the arguments
  // themselves.
  if (message.size() > kInstanceMessageMaxBytes) return failure("invalid_input");
  return message;
}

// Applies the limits again on the receiving side, where the text may come from any process that
// can reach the socket. Text that doesn't parse gives "invalid_json"; a record that breaks a limit
// gives "invalid_input".
Result<LaunchMessage> parse_launch_message(std::string_view json) {
  auto read = kit::read_json_text<LaunchMessage>(json);
  if (!read.ok()) return failure("invalid_json");
  LaunchMessage message = std::move(read).value();
  if (message.args.empty() || message.args.size() > kInstanceMessageMaxArgs) return failure("invalid_input");
  if (!message.cwd.empty() && message.cwd.front() != '/') return failure("invalid_input");
  return message;
}

Result<InstanceFiles> instance_files() {
  auto dir = ensure_private_temp_dir();
  if (!dir.ok()) return std::move(dir).take_failure();
  return InstanceFiles{*dir / kInstanceLockName, *dir / kInstanceSocketName};
}

// Linux's sun_path holds 108 bytes with the closing NUL, so a path of up to 107 is used as it is.
// A longer one is reached through its opened folder, for example /proc/self/fd/7/ plus the file
// name. The caller must then keep `dir_fd` open until it has bound or connected.
Result<sockaddr_un> instance_socket_address(const std::filesystem::path& path, UniqueFd& dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    dir_fd.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid()) return os_failure(errno);
    text = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof addr.sun_path) return failure("invalid_path");
  }
  // The closing NUL comes from the zeroed structure, and the size checks above leave room for it.
  std::memcpy(addr.sun_path, text.data(), text.size());
  return addr;
}

// Gives the bytes only if the peer ends its side in time and within `cap`; otherwise what was read
// is dropped, so a cut-off message is never taken for a whole one.
std::optional<std::string> read_until_end(int fd, size_t cap, InstanceClock::time_point deadline) {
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
    // Reached only when nothing is waiting; bytes already received are taken without looking at
    // the deadline.
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
  }
}

// A send may take only part of the data, so the view is shortened by what went out until it is
// empty. MSG_NOSIGNAL turns a vanished peer into "connection_failed" instead of a SIGPIPE that
// could end the process.
Status send_whole(int fd, std::string_view data, InstanceClock::time_point deadline) {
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

Result<LaunchOutcome> take_lock_or_hand_over(const InstanceFiles& files, std::string_view message) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The file's
  // content is unused: only the lock on it counts, so a file left by an earlier run does no harm.
  UniqueFd lock_fd(::open(files.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return os_failure(errno);
  const auto deadline = InstanceClock::now() + kHandoverTimeout;
  for (;;) {
    // Tried again before each handover: if the holder ends in the meantime, this launch gets the
    // lock and becomes the running copy.
    if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0) return LaunchOutcome{false, std::move(lock_fd)};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_failure(errno);
    auto handed = hand_over(files.socket, message, deadline);
    if (handed.ok()) return LaunchOutcome{true, UniqueFd()};
    // The code of the latest attempt is the one reported.
    if (!handed.error().retry || remaining_ms(deadline) == 0) return failure(handed.error().code);
    // A pause of 50 ms allows about 100 rounds in the five seconds without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The message is built before the lock is tried, so a launch over the limits fails the same way
// whether or not a copy is running.
Result<LaunchAttempt> take_lock_or_hand_over_launch(const std::vector<std::string>& args) {
  auto message = launch_message_text(args);
  if (!message.ok()) return std::move(message).take_failure();
  auto files = instance_files();
  if (!files.ok()) return std::move(files).take_failure();
  auto outcome = take_lock_or_hand_over(*files, *message);
  if (!outcome.ok()) return std::move(outcome).take_failure();
  // The file paths go along with the outcome, so a caller that got the lock also has the socket's
  // path.
  return LaunchAttempt{std::move(*files), std::move(*outcome)};
}

// True means the running copy acknowledged the launch; false means the lock was free, and no copy
// has been told of it.
Result<bool> hand_over_to_running_copy(const std::vector<std::string>& args) {
  auto attempt = take_lock_or_hand_over_launch(args);
  if (!attempt.ok()) return std::move(attempt).take_failure();
  // A lock taken here is given up as the descriptor closes: the program this process
  // becomes takes it again (or, when another launch took it meanwhile, hands over to it).
  return attempt->outcome.handed_over;
}

}  // namespace kelvo::desktop
