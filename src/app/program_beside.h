// Becoming another of the programs installed beside this one (exec: the same process,
// its arguments and environment). The small programs that answer a few things before
// loading anything (kelvon, kelvo-invoke) use it for everything else, so nothing here
// needs more than the C library.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `name` in the folder of the running program (/proc/self/exe: where it really is,
// links followed).
std::string program_beside_this_one(std::string_view name);

// Replaces this process by `name` beside it, started with `argv` and this environment.
// Returns only when it cannot, after writing "<who>: cannot start <path>: <reason>" to
// standard error; the exit code to end with is then 1.
int become_program_beside(std::string_view who, std::string_view name, char** argv);

}  // namespace kelvo
