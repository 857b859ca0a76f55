// The help of the programs' command lines: kelvon's "--help" and "--version", and
// kelvo-invoke's list of commands.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"

namespace kelvo {

// kelvon's usage text: how it is started, and every maintenance flag with a line.
std::string kelvon_usage();

// When an argument of `args` (the program path first) is "--help" or "-h", writes
// kelvon_usage() to `out`; otherwise, when one is "--version" or "-V", writes
// "kelvon <version>". Returns 0 then; none (writing nothing) without either. Runs
// before anything else, so it neither starts the program nor reaches a running copy.
std::optional<int> run_kelvon_info_flags(const std::vector<std::string>& args, std::string_view version,
                                         std::ostream& out);

// When an argument of `args` after the program path begins with "-" (the maintenance
// flags, "--help" and "--version" having been looked at before), writes one line
// naming it to `err` and returns 2; none (writing nothing) otherwise. Runs before the
// program starts, so a mistyped option never starts it or reaches a running copy.
std::optional<int> refuse_unknown_kelvon_options(const std::vector<std::string>& args, std::ostream& err);

// kelvo-invoke's usage line.
std::string kelvo_invoke_usage();

// kelvo-invoke's "--help": the usage line, then every command of `table` with its mode
// ("sync" or "async"), one a line, in name order.
std::string kelvo_invoke_help(const CommandTable& table);

}  // namespace kelvo
