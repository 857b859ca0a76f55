// The WebKit web processes a process runs, found in /proc (defined with the desktop
// test support, which counts them with web_process_count).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace kelvo::testing {

// The web processes WebKit runs for `parent` (this process by default).
std::vector<pid_t> web_processes(pid_t parent = ::getpid());

}  // namespace kelvo::testing
