/*
 * Lets one copy of the program run and passes later launches on to it. acquire() either hands this
 * launch over or gets the lock, opens the socket and starts a listener thread. That thread takes
 * one connection at a time, checks its user, reads and parses the message, and acknowledges it if
 * the handler took the launch. release() wakes the thread through a pipe, joins it, removes the
 * socket and gives up the lock last. A mutex keeps acquire() and release() apart.
 */
#include "shell/desktop/single_instance.h"

#include <fcntl.h>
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
#include "base/unique_fd.h"
#include "os/folders/private_temp_dir.h"
#include "shell/desktop/opening_trace.h"

namespace kelvo::desktop {
namespace {

// How long a running copy waits for one launch's whole message.
constexpr auto kReadTimeout = std::chrono::seconds(5);

// Takes the number as an argument, so a caller can save errno before a cleanup call changes it.
Failure<std::string> os_failure(int errnum) {
  return failure(io_error_code(IoError::from_errno(errnum)));
}

}  // namespace

struct SingleInstance::State {
  LaunchHandler on_launch;
  std::mutex mutex;  // serialises acquire and release
  // Atomic because is_primary() reads it without taking the mutex.
  std::atomic<bool> primary = false;
  UniqueFd lock_fd;
  UniqueFd listen_fd;
  // A byte written to this pipe gets the listener out of its endless poll.
  UniqueFd wake_read, wake_write;
  UniqueFd socket_dir_fd;
  std::filesystem::path socket_path;
  std::thread listener;
  bool told_ending = false;  // the listener's own

  Status listen_on(const std::filesystem::path& path);
  void listen_loop();
  void serve(int conn);
};

// Works on local descriptors and stores them once nothing more can fail, so an error closes them
// on return. The thread starts last, as it reads the stored ones.
Status SingleInstance::State::listen_on(const std::filesystem::path& path) {
  // Only the lock holder gets here: a socket file left by a copy that died is stale.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  auto addr = instance_socket_address(path, socket_dir_fd);
  if (!addr.ok()) return std::move(addr).take_failure();
  // Non-blocking, so that accept4 cannot hang the listener when a client has gone again after poll
  // reported it.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_failure(errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return os_failure(errno);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved because the unlink below may overwrite errno.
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
    // Checked before the socket: a release wins over a launch that is waiting at the same moment.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.valid()) serve(conn.get());
  }
}

void SingleInstance::State::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel reports who connected, so the user check does not depend on what the message says.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    std::cerr << "[single-instance] refused a connection of another user" << std::endl;
    return;
  }
  // One deadline covers reading and answering. If the message takes 4 s to arrive, 1 s is left for
  // the handler's time and the acknowledgement together.
  const auto deadline = InstanceClock::now() + kReadTimeout;
  opening_trace("a launch connected");
  auto data = read_until_end(conn, kInstanceMessageMaxBytes, deadline);
  if (!data) {
    std::cerr << "[single-instance] dropped a launch message (too large, stalled or cut off)"
              << std::endl;
    return;
  }
  auto message = parse_launch_message(*data);
  if (!message.ok()) {
    std::cerr << "[single-instance] dropped a launch message: " << message.error() << std::endl;
    return;
  }
  if (on_launch && !on_launch(std::move(message->args), std::move(message->cwd))) {
    // Closed without an answer: the launch tries again, and becomes the program once
    // this copy has gone (said once: it comes back every 50 ms meanwhile).
    if (!told_ending) std::cerr << "[single-instance] a launch while the program ends: left to start anew" << std::endl;
    told_ending = true;
    return;
  }
  (void)send_whole(conn, kInstanceAck, deadline);
  opening_trace("the launch answered");
}

SingleInstance::SingleInstance(LaunchHandler on_launch) : state_(std::make_unique<State>()) {
  state_->on_launch = std::move(on_launch);
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::is_primary() const { return state_->primary; }

// When listen_on fails, the lock still belongs to the local attempt and is let go on return, so
// another launch can become the running copy.
Result<InstanceRole> SingleInstance::acquire(const std::vector<std::string>& args) {
  std::lock_guard lock(state_->mutex);
  if (state_->primary) return InstanceRole::primary;
  auto attempt = take_lock_or_hand_over_launch(args);
  if (!attempt.ok()) return std::move(attempt).take_failure();
  if (attempt->outcome.handed_over) return InstanceRole::handed_over;
  if (auto listening = state_->listen_on(attempt->files.socket); !listening.ok()) {
    return std::move(listening).take_failure();  // closing the lock's descriptor unlocks
  }
  state_->lock_fd = std::move(attempt->outcome.lock);
  state_->primary = true;
  return InstanceRole::primary;
}

void SingleInstance::release() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  if (!s.primary) return;
  const char wake = 1;
  (void)!::write(s.wake_write.get(), &wake, 1);
  // Joined before the descriptors are closed, since the thread polls them. On the listener thread
  // itself this would be a thread joining itself.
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
