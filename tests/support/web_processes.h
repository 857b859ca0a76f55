// The WebKit web processes and the kelvon window processes a process runs, found in
// /proc (defined with the desktop test support, which counts web processes with
// web_process_count).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace kelvo::testing {

// The web processes WebKit runs for `parent` (this process by default).
std::vector<pid_t> web_processes(pid_t parent = ::getpid());

// The window processes (kelvo-window --window-process=<fd>) that `parent` (this
// process by default) runs, still running.
std::vector<pid_t> window_processes(pid_t parent = ::getpid());

}  // namespace kelvo::testing
