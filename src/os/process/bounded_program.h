// Running a helper program with a deadline: bytes in on its standard input, its
// standard output read back up to a bound, the program killed when the deadline passes
// or its output grows past the bound. An argv, never a shell string.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo {

struct BoundedRunLimits {
  std::chrono::milliseconds deadline{10'000};  // from the start to the program's end
  size_t max_output_bytes = 1024 * 1024;       // the most of its standard output kept
};

struct BoundedRun {
  int exit_status = -1;           // 0..255, or -1 when a signal ended it
  std::string output;             // its standard output, at most max_output_bytes
  bool timed_out = false;         // killed at the deadline
  bool output_too_large = false;  // killed when its output passed max_output_bytes
};

// Runs `program` (an absolute path; no PATH search) with `args` after its own name, in
// a process group of its own, with `input` on its standard input (closed after it; a
// program that stops reading early is no error), its standard output read back and its
// standard error on /dev/null; then waits for it to end. At the deadline, or once its
// output passes the bound, the group is killed (SIGKILL) and reaped, and the run says
// which. Fails with the operating system's message ("<strerror text> (os error N)")
// when it cannot be started.
Result<BoundedRun> run_program_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       std::string_view input, const BoundedRunLimits& limits);

}  // namespace kelvo
