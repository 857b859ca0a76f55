// Running Adobe's installer tool (or any helper program of the installers): an argv,
// never a shell; standard input /dev/null; standard output and error drained while
// the child runs, each kept to its first kCommandOutputCap bytes; a hard time limit
// after which the child's whole process group is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvo::plugin_installers {

inline constexpr size_t kCommandOutputCap = 1024 * 1024;
inline constexpr std::chrono::milliseconds kCommandTimeLimit{30000};

struct CommandOutcome {
  int exit_code = 0;  // the exit status, or 128 + the signal that ended the child
  std::string out;    // standard output (at most kCommandOutputCap bytes)
  std::string err;    // standard error (likewise)

  // Standard output followed by standard error, invalid UTF-8 replaced.
  std::string combined_text() const;
};

// Runs `program` with `args` after its own name, in a process group of its own, and
// waits for it to end. Errors: "command_spawn_failed|<message>" when it cannot be
// started, "command_wait_failed|<message>" when waiting fails, "command_timeout" when
// it still ran after `limit` (it and its group are then killed and reaped). A non-zero
// exit is an outcome, not an error.
Result<CommandOutcome> run_installer_command(const std::filesystem::path& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds limit = kCommandTimeLimit);

// True when a running process's argv[0], cut at the last "/" or "\" (a Wine process
// shows "Photoshop.exe"), equals one of `image_names` ignoring ASCII case. Reads
// /proc; never fails (an unreadable process is skipped).
bool is_process_running(const std::vector<std::string>& image_names);

}  // namespace kelvo::plugin_installers
