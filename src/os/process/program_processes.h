// Whether a process id names a running process of this program: what a clean-up asks
// before it removes a file that names its writer's pid.
#pragma once

namespace kelvo {

// True when `pid` is this process, or a running process that is, or may be, one of
// this program's: its executable (/proc/<pid>/exe, a " (deleted)" mark dropped) is
// named "kelvon", "kelvo-core" (the desktop program kelvon becomes), "kelvo-invoke" or
// "kelvo-invoke-core" (what kelvo-invoke becomes for most commands) or as this
// process's own executable, or it cannot be told (a process of another user). False for a pid of no process, of a process
// that has ended and not yet been waited for, of a kernel thread, or of a process
// running another program (the writer's pid taken again by the system); false for a
// pid below 1.
bool pid_is_running_program(int pid);

}  // namespace kelvo
