// The window process: kelvon started by the core with --window-process=<fd>
// (shell/desktop/window_process.h), an internal flag left out of --help. It shows
// the main window the core's first frame describes and serves the link until the
// core asks it to end or goes away (shell/desktop/window_side.h).
#pragma once

namespace kelvo {

// Runs the window process on the link `fd`; returns the exit code (1 when the core's
// first frame cannot be read or the display cannot be opened). Main thread.
int run_window_process(int fd, char* argv0);

}  // namespace kelvo
