/*
 * Spawns a program with a socket as its input and a pipe as its output, then feeds and drains both
 * from one poll loop under a single deadline. Serving both in the same loop avoids the deadlock in
 * which each side waits for the other to empty a full buffer. The loop ends when the output
 * closes; the program is then given the rest of the time to exit. Each path after a successful
 * spawn reaps the child once, after killing it if it broke a limit.
 */
#include "os/process/bounded_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.h"
#include "os/process/program_argv.h"

extern char** environ;

namespace kelvo {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  // Closes the descriptor held before taking the new one; without an argument it leaves -1, so a
  // later reset or the destructor closes nothing twice.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Holds the two spawn objects and remembers which were initialised, so that only those are
// destroyed.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input and output on `in` and `out`, error on /dev/null; its own process
  // group; no signal blocked and the usual dispositions. 0 or an errno.
  int prepare(int in, int out) {
    if (!actions_ok_ || !attr_ok_) return ENOMEM;
    // The copies made by dup2 stay open across exec, while the originals are close-on-exec and
    // vanish from the program.
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, in, 0)) return rc;
    if (int rc = posix_spawn_file_actions_adddup2(&actions_, out, 1)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return rc;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this the program would inherit, say,
    // this process's ignored SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    if (int rc = posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = posix_spawnattr_setsigdefault(&attr_, &defaults)) return rc;
    // Group 0 means a new group whose id is the child's pid; kill_and_reap relies on that when it
    // signals -pid.
    if (int rc = posix_spawnattr_setpgroup(&attr_, 0)) return rc;
    // The values set above take effect only with their flags.
    return posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// The time left as a poll timeout: 90 s gives 60000, a passed deadline gives 0, as a negative
// value would make poll wait for ever. A timeout of 0 or 60000 is thus no proof that the deadline
// has passed, and callers check the clock themselves.
int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, 60'000));
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The group goes first, to take the program's own children with it. The pid must not have been
// reaped yet, or its number could belong to another process. A program that had already exited
// still gives its real status.
int kill_and_reap(pid_t pid) {
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  return reap(pid);
}

// Whether `pid` ended before `deadline` (left unreaped). Without a pidfd, it is waited
// for: its standard output has closed, so it is ending.
bool ends_before(pid_t pid, Clock::time_point deadline) {
  OwnedFd pidfd(int(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) return true;
  pollfd p{pidfd.get(), POLLIN, 0};
  while (true) {
    const int rc = ::poll(&p, 1, milliseconds_left(deadline));
    if (rc > 0) return true;
    if (rc == 0 && Clock::now() >= deadline) return false;
    if (rc < 0 && errno != EINTR) return true;
  }
}

}  // namespace

Result<BoundedRun> run_program_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       std::string_view input, const BoundedRunLimits& limits) {
  // Taken before the set-up, so the time spent starting the program counts too.
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  int in_pair[2];  // a socket, so that writing to a program that has gone raises no SIGPIPE
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return failure(IoError::from_errno(errno).message);
  }
  OwnedFd in_ours(in_pair[0]);
  OwnedFd in_theirs(in_pair[1]);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failure(IoError::from_errno(errno).message);
  OwnedFd out_ours(out_pipe[0]);
  OwnedFd out_theirs(out_pipe[1]);

  const ProgramArgv argv(program, args);

  SpawnSetup setup;
  if (int rc = setup.prepare(in_theirs.get(), out_theirs.get())) return failure(IoError::from_errno(rc).message);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, argv.program(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return failure(IoError::from_errno(rc).message);
  }
  // This process must drop its copies of the child's ends: while it held the pipe's write end, the
  // read below would never see the end of the output.
  in_theirs.reset();
  out_theirs.reset();
  (void)::fcntl(in_ours.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(out_ours.get(), F_SETFL, O_NONBLOCK);

  BoundedRun run;
  size_t written = 0;
  // With nothing to send, the program sees the end of its input at once.
  if (input.empty()) in_ours.reset();
  char buffer[64 * 1024];
  while (true) {
    pollfd fds[2] = {{out_ours.get(), POLLIN, 0}, {in_ours.get(), POLLOUT, 0}};
    const nfds_t count = in_ours.get() >= 0 ? 2 : 1;
    const int rc = ::poll(fds, count, milliseconds_left(deadline));
    if (rc < 0 && errno != EINTR) break;
    // Checked on every round, even when data is ready, so a program that keeps writing can't
    // outrun the deadline.
    if (Clock::now() >= deadline) {
      run.timed_out = true;
      run.exit_status = kill_and_reap(pid);
      return run;
    }
    if (rc <= 0) continue;
    if (count == 2 && fds[1].revents != 0) {
      const ssize_t n = ::send(in_ours.get(), input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) written += size_t(n);
      // A send error such as EPIPE means the program stopped reading; only its input is closed,
      // and its output is still collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_ours.reset();
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(out_ours.get(), buffer, sizeof buffer);
      // The end comes only when every holder of the write end has closed it, children that
      // inherited it included.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      // Checked before appending: with a bound of 1048576 and 1000000 bytes held, a read of 65536
      // is dropped whole and the output stays at 1000000. Reaching the bound exactly is allowed.
      if (run.output.size() + size_t(n) > limits.max_output_bytes) {
        run.output_too_large = true;
        run.exit_status = kill_and_reap(pid);
        return run;
      }
      run.output.append(buffer, size_t(n));
    }
  }
  // A program may close its output and go on reading its input; it would wait for more until the
  // deadline if this end stayed open.
  in_ours.reset();
  if (!ends_before(pid, deadline)) {
    run.timed_out = true;
    run.exit_status = kill_and_reap(pid);
    return run;
  }
  run.exit_status = reap(pid);
  return run;
}

}  // namespace kelvo
