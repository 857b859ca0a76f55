/*
 * Answers the options that need no running program and builds the usage text. The list of
 * maintenance flags here feeds both that text and run_maintenance_flags, which takes its order as
 * precedence. The information flags are looked at first; the refusal of unknown options has to
 * come after the maintenance flags too, since it rejects whatever begins with a dash.
 */
#include "app/kelvon_flags.h"

#include <algorithm>

namespace kelvo {

// The order matters beyond the help text: run_maintenance_flags tries the flags from top to
// bottom. A new entry also needs a job of the same flag text in maintenance_flags().
std::vector<MaintenanceFlagHelp> maintenance_flag_help() {
  return {
      {"--full-backup-and-prune", "", "record a full backup of the recent files and prune the oldest version"},
      {"--reset-all", "", "wipe the drives, the activity log and the local history"},
      {"--list-domains", "", "list the placeholder-drive domains (macOS only)"},
      {"--test-add-domain", "[ID [NAME]]", "add a test placeholder-drive domain (macOS only)"},
      {"--print-paths", "", "print the home folder and the application-group folder (HOME=..., APP_GROUP_ROOT=<none>)"},
      {"--process-queue-item", "DOMAIN_ID ITEM_ID", "process one item of the placeholder-drive queue"},
      {"--test-add-sidebar", "[PATH [NAME]]", "add a folder to the file manager's sidebar (macOS only)"},
      {"--register-sidebar-service", "", "register the file manager's sidebar service (macOS only)"},
      {"--sync-launch-at-login", "", "bring the login item in line with the setting (macOS only)"},
  };
}

void append_help_line(std::string& text, std::string_view left, std::string_view summary, size_t width) {
  text.append("  ").append(left);
  // A left part as wide as the column or wider still gets one space, so it never runs into the
  // summary.
  text.append(left.size() < width ? width - left.size() : 1, ' ');
  text.append(summary).append("\n");
}

namespace {

bool has_argument(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  // Skips the program path; with an empty list there is nothing to step over, and begin() + 1
  // would be invalid.
  return std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(), [&](const std::string& a) {
    return std::find(names.begin(), names.end(), a) != names.end();
  });
}

}  // namespace

std::string kelvon_usage() {
  std::string text =
      "Usage: kelvon [KELVO_LINK]\n"
      "       kelvon MAINTENANCE_FLAG [PARAMETERS]\n"
      "       kelvon --help | --version\n"
      "\n"
      "Opens the KELVO window. When KELVO already runs, its window comes forward instead\n"
      "(a kelvo:// link given here goes to it) and this launch ends. Any other option is\n"
      "refused with exit code 2.\n"
      "\n"
      "Maintenance flags run one job without a window, print its result and exit\n"
      "(0, or 1 with \"[flag] error: <code>\" on standard error):\n";
  // The left texts are built here and so owned; the summaries can stay views after the list is
  // gone because they point at string literals.
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const MaintenanceFlagHelp& flag : maintenance_flag_help()) {
    std::string left(flag.flag);
    if (!flag.params.empty()) left.append(" ").append(flag.params);
    rows.emplace_back(std::move(left), flag.summary);
  }
  rows.emplace_back("--help, -h", "print this text and exit");
  rows.emplace_back("--version, -V", "print the version and exit");
  size_t width = 0;
  // The longest row, "--process-queue-item DOMAIN_ID ITEM_ID", has 38 characters, so the column is
  // 40 wide and "--help, -h" gets 30 spaces.
  for (const auto& [left, summary] : rows) width = std::max(width, left.size() + 2);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The last two rows are the ones added after the loop; the heading goes before the first of
    // them.
    if (i + 2 == rows.size()) text.append("\nOther options:\n");
    append_help_line(text, rows[i].first, rows[i].second, width);
  }
  return text;
}

std::optional<int> run_kelvon_info_flags(const std::vector<std::string>& args, std::string_view version,
                                         std::ostream& out) {
  // Help is sought over the whole line first, so "--version --help" prints the usage text.
  if (has_argument(args, {"--help", "-h"})) {
    out << kelvon_usage() << std::flush;
    return 0;
  }
  if (has_argument(args, {"--version", "-V"})) {
    out << "kelvon " << version << '\n' << std::flush;
    return 0;
  }
  return std::nullopt;
}

std::optional<int> refuse_unknown_kelvon_options(const std::vector<std::string>& args, std::ostream& err) {
  for (size_t i = 1; i < args.size(); ++i) {
    // Links and empty arguments pass; a lone "-" is refused like an option.
    if (args[i].empty() || args[i][0] != '-') continue;
    err << "kelvon: unknown option \"" << args[i] << "\" (kelvon --help lists the options)\n" << std::flush;
    return 2;
  }
  return std::nullopt;
}

}  // namespace kelvo
