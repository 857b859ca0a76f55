/*
 * Starts another program with posix_spawn, its three standard streams on /dev/null, and blocks
 * until it ends.
 */
#include "os/process/quiet_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/io_error.h"
#include "os/process/program_argv.h"

extern char** environ;

namespace kelvo {

namespace {

// posix_spawn file actions that close themselves.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Standard input, output and error on /dev/null; 0 or an errno.
  int silence() {
    // A failed init keeps no error code of its own, so it is reported as ENOMEM.
    if (!ok_) return ENOMEM;
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return rc;
    if (int rc = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return rc;
    return posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

Result<int> run_program_quietly(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const ProgramArgv argv(program, args);

  SpawnActions actions;
  if (int rc = actions.silence()) return failure(IoError::from_errno(rc).message);
  pid_t pid = 0;
  // posix_spawn returns its error instead of setting errno, so the message is made from rc.
  if (int rc = posix_spawn(&pid, argv.program(), actions.get(), nullptr, argv.data(), environ)) {
    return failure(IoError::from_errno(rc).message);
  }
  int status = 0;
  // A signal handled here can break the wait off with EINTR; waiting again keeps the child from
  // staying behind as a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failure(IoError::from_errno(errno).message);
  }
  // A child that exits with 3 gives 3; one killed by SIGKILL has no exit status and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kelvo
