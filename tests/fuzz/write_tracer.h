// The changes to the file system that a child process tried and the kernel refused as
// read-only (EROFS), seen by tracing only the system calls that can change a file or
// a folder: the child hands those calls to its tracer with a seccomp filter, and the
// tracer, its parent, lets each one run and reads its result. Calls the child makes
// through io_uring are not seen (the program makes none).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::testing {

struct RefusedWrite {
  std::string call;   // the system call ("openat", "mkdirat", "renameat2", …)
  std::string path;   // the path or paths it named, as the child saw them ("a -> b" for two)
  std::string label;  // the child's label text when the call was made (by it, its thread or its process)
};

// Parent side, right after fork: traces `child`, its threads and the processes it
// starts. Returns "" when done, else why not (ptrace refused).
std::string seize_child(pid_t child);

// Child side, once seized and before the work to watch: from now on this process's
// changing calls, and those of the threads and processes it starts, stop for the
// tracer (without a tracer they would fail). Returns "" when done, else why not.
std::string send_writes_to_tracer();

struct TraceEnd {
  std::vector<RefusedWrite> refused;
  int wait_status = 0;  // the child's, as waitpid gives it
};

// Parent side: lets the seized `child` run to its end (signals it gets are passed on;
// processes of its own still running then are killed) and gives the changing calls
// that failed with EROFS. `label`, `label_size` bytes at the same address in the
// child (it was forked from this process), is read as text for each of them. Waits
// for any child of this process: the caller has no children but `child`.
TraceEnd trace_until_exit(pid_t child, const void* label, size_t label_size);

}  // namespace kelvo::testing
