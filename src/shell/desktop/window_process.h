// Starting a window process: kelvon re-executed with the internal flag
// --window-process=<fd> (window_protocol.h), its end of a fresh socket pair inherited
// as that descriptor and every other descriptor of ours closed in it (all are
// close-on-exec). The child is reaped from the main loop when it ends.
#pragma once

#include <string>

#include "base/result.h"

namespace kelvo::desktop {

// Starts `program` (empty: /proc/self/exe, this program) as a window process,
// `argv0` its first argument. Returns this process's end of the pair (close-on-exec).
// Main thread (the child is reaped from the default main context). Errors:
// "socket_failed", "spawn_failed".
Result<int> spawn_window_process(const std::string& argv0, const std::string& program = {});

// The descriptor a --window-process=<fd> argument names, or -1 when `arg` is not one.
int window_process_fd(std::string_view arg);

}  // namespace kelvo::desktop
