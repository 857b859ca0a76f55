/*
 * Runs a helper program to its end under a time limit and looks for running processes by name. The
 * run sets up two pipes, spawns the child as leader of its own process group, then loops: look
 * whether the child has ended, check the deadline, poll, drain the pipes. Output gathers in one
 * CommandOutcome across the passes. Ways out after the spawn kill the group and reap the child, so
 * no zombie is left.
 */
#include "plugin_installers/installer_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "os/process/program_argv.h"

extern char** environ;

namespace kelvo::plugin_installers {

namespace {

std::string command_os_message(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// An exit with status 3 gives 3, an end by SIGKILL (9) gives 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what is there from `fd` into `into` (up to the cap; the rest is read and
// dropped). False once the pipe is at its end.
bool drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // With 1048000 bytes kept the room is 576, so a read of 65536 bytes adds 576 and drops the
      // rest. Reading on past the cap keeps the child from blocking on a full pipe.
      size_t room = kCommandOutputCap - std::min(kCommandOutputCap, into.size());
      into.append(buffer, std::min<size_t>(room, size_t(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe that is still open counts as open; another read error is treated like its end.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Each stream is converted by itself, so a sequence cut off at the end of one cannot join with the
// first bytes of the other.
std::string CommandOutcome::combined_text() const { return utf8_lossy(out) + utf8_lossy(err); }

Result<CommandOutcome> run_installer_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs the process starts; the dup2 actions
  // below give the child copies without that flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failure("command_spawn_failed|" + command_os_message(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return failure("command_spawn_failed|" + command_os_message(e));
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means the child's own pid becomes the group id, which is why kill(-pid) reaches its
  // descendants in that group.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default for the
  // child.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The child starts with no signal blocked, whatever the pool thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The group, default signals and mask set above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const ProgramArgv argv(program, args);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's write ends must go, or the pipes would never reach their end while this function
  // reads them.
  out_write.reset();
  err_write.reset();
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return failure("command_spawn_failed|" + command_os_message(spawned));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child's end is seen through a pidfd where the kernel has them, else by
  // looking at it between short polls.
  UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  CommandOutcome outcome;
  bool out_open = true, err_open = true;
  for (;;) {
    // Looked at without reaping, so the group id cannot be taken by another process
    // before the rest of the group is killed.
    siginfo_t info{};
    // With WNOHANG a child that still runs leaves si_pid at 0, which is why `info` is zeroed on
    // each pass.
    if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap(pid);
      return failure("command_wait_failed|" + command_os_message(e));
    }
    if (info.si_pid == pid) {
      // What the child wrote before it ended is still in the pipes; a descendant
      // that keeps them open is not waited for, and ends with the group.
      if (out_open) drain(out_read.get(), outcome.out);
      if (err_open) drain(err_read.get(), outcome.err);
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      outcome.exit_code = exit_code_of(status);
      return outcome;
    }
    const auto now = std::chrono::steady_clock::now();
    // Tested after the look at the child, so one that has already ended gives its outcome even
    // when the deadline has passed.
    if (now >= deadline) {
      kill_and_reap(pid);
      return failure("command_timeout");
    }
    // The cast cuts fractions: 0.4 ms left would become 0 and make poll spin, so 1 is added.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_read.get(), POLLIN, 0};
    if (pid_fd.get() >= 0) {
      fds[n++] = {pid_fd.get(), POLLIN, 0};
    } else {
      // Without a pidfd the child's end may wake nothing, so the wait is kept to 20 ms before the
      // next look.
      wait_ms = std::min<long long>(wait_ms, 20);
    }
    if (::poll(fds, nfds_t(n), int(std::min<long long>(wait_ms, 1000))) < 0 && errno != EINTR) {
      int e = errno;
      kill_and_reap(pid);
      return failure("command_wait_failed|" + command_os_message(e));
    }
    // A pipe at its end leaves the poll set; its hang-up would otherwise wake each poll at once.
    if (out_open) out_open = drain(out_read.get(), outcome.out);
    if (err_open) err_open = drain(err_read.get(), outcome.err);
  }
}

bool is_process_running(const std::vector<std::string>& image_names) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process directories in /proc have purely numeric names; the other entries are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    UniqueFd fd(::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    char buffer[4096];
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // An empty command line, as kernel threads have, gives no name to compare.
    if (got <= 0) continue;
    // Arguments are separated by NUL bytes, so the text up to the first one is argv[0].
    std::string_view argv0(buffer, strnlen(buffer, size_t(got)));
    size_t cut = argv0.find_last_of("/\\");
    if (cut != std::string_view::npos) argv0.remove_prefix(cut + 1);
    for (const std::string& image : image_names) {
      if (ascii_equal_ignoring_case(argv0, image)) return true;
    }
  }
  return false;
}

}  // namespace kelvo::plugin_installers
