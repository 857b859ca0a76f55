// The help of the programs' command lines: kelvon's "--help" and "--version"
// (app/kelvon_flags.h), and kelvo-invoke's list of commands.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/kelvon_flags.h"
#include "core/command_table.h"

namespace kelvo {

// kelvo-invoke's usage line.
std::string kelvo_invoke_usage();

// kelvo-invoke's "--help": the usage line, then every command of `table` with its mode
// ("sync" or "async"), one a line, in name order.
std::string kelvo_invoke_help(const CommandTable& table);

}  // namespace kelvo
