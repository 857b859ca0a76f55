// Running another program and waiting for it, with nothing of ours on its standard
// streams: an argv, never a shell string.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace kelvo {

// Runs `program` (an absolute path; no PATH search) with `args` after its own name,
// the environment of this process, and standard input, output and error on
// /dev/null, then waits for it to end. Its exit status (0..255), or -1 when a signal
// ended it. Fails with the operating system's message ("<strerror text> (os error N)")
// when it cannot be started.
Result<int> run_program_quietly(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kelvo
