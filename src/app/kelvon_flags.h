// kelvon's own command line before the program starts: "--help" and "--version", the
// refusal of an unknown option, and the list of the maintenance flags with their usage
// lines (their jobs: app/maintenance_flags.h). Nothing here needs more than the C++
// library, so that kelvon answers "--help" and "--version" before it loads anything
// else (app/main.cc).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// One flag's line in the program's usage text.
struct MaintenanceFlagHelp {
  std::string_view flag;     // "--print-paths"
  std::string_view params;   // "[PATH [NAME]]", or empty
  std::string_view summary;  // what the job does
};

// Every maintenance flag with its usage line, in the order of precedence (app/maintenance_flags.h).
std::vector<MaintenanceFlagHelp> maintenance_flag_help();

// Appends one line of a usage text: "  " and `left` padded to `width`, then `summary`.
void append_help_line(std::string& text, std::string_view left, std::string_view summary, size_t width);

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

}  // namespace kelvo
