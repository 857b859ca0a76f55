/*
 * Runs one maintenance job chosen from the command line and turns its outcome into a line of text
 * and an exit code. run_maintenance_flags walks the list from maintenance_flag_help(), finds the
 * job of the same name in a fixed table and hands it the two arguments that follow the flag. The
 * jobs that touch data first ensure the data root's layout, then set up their own state and
 * services, and stop drive seeding before they return a result. The macOS jobs check their
 * parameters, if they take some, and then fail with a fixed code.
 */
#include "app/maintenance_flags.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/argument_checks.h"
#include "app/data_root.h"
#include "app/program_services.h"
#include "base/utf8.h"
#include "cloud_files/queue_drain.h"
#include "core/app_state.h"
#include "os/folders/known_folders.h"
#include "core/data_paths.h"
#include "core/history_root.h"
#include "history/location/history_folder_config.h"
#include "history_commands/maintenance/full_backup_commands.h"
#include "history_commands/maintenance/maintenance_commands.h"

namespace kelvo {

namespace {

// Counted in bytes, not characters: a name of Korean syllables, three bytes each in UTF-8, reaches
// it after 341 of them.
inline constexpr size_t kMaxDisplayNameBytes = 1024;

// One job's outcome as the lines it prints.
struct JobOutput {
  // Decides in run_maintenance_flags between `out` with exit code 0 and `err` with exit code 1.
  bool ok = false;
  std::string text;  // the result text, or the error text
};

// The two argument positions after a flag; none where the line ends.
struct FlagParams {
  // An empty argument counts as given: the defaults in the job table stand in only for a missing
  // one.
  std::optional<std::string> first;
  std::optional<std::string> second;
};

// A flag's job; its usage line and its place in the order of precedence are
// maintenance_flag_help()'s (app/kelvon_flags.h).
struct MaintenanceFlag {
  // Compared with the listed flag's text to pair the two tables, so both spellings must be
  // identical.
  std::string_view flag;
  std::function<JobOutput(const FlagParams&)> run;
};

// A successful Status carries no text, so the caller supplies the line to print; jobs that always
// fail leave it out.
JobOutput from_status(const Status& s, std::string ok_text = {}) {
  if (!s.ok()) return {false, s.error()};
  return {true, std::move(ok_text)};
}

// Built once, on first use, and kept for the whole run, so the reference stays valid. The order of
// the entries has no effect on precedence, because the jobs are looked up by flag text.
const std::array<MaintenanceFlag, 9>& maintenance_flags() {
  static const std::array<MaintenanceFlag, 9> flags = {{
      {"--full-backup-and-prune",
       [](const FlagParams&) -> JobOutput {
         auto r = full_backup_and_prune_cli();
         if (!r.ok()) return {false, r.error()};
         return {true, "전체 백업 완료. 백업=" + std::to_string(r->backup_count) +
                           "개, 삭제된 버전=" + deleted_version_text(r->deleted_version_id)};
       }},
      {"--reset-all",
       [](const FlagParams&) { return from_status(reset_all_cli(), "[reset-all] 완전 초기화 완료."); }},
      {"--list-domains", [](const FlagParams&) { return from_status(maintenance_cli_unsupported()); }},
      {"--test-add-domain",
       [](const FlagParams& p) {
         // The defaults pass through the same checks as typed values.
         return from_status(test_add_domain_cli(p.first.value_or("drive_test"), p.second.value_or("테스트")));
       }},
      {"--print-paths", [](const FlagParams&) { return JobOutput{true, print_paths_cli()}; }},
      {"--process-queue-item",
       [](const FlagParams& p) -> JobOutput {
         // A missing id becomes an empty one, which the job's own argument check turns into an
         // error, so the flag without parameters needs no case here.
         auto r = process_queue_item_cli(p.first.value_or(""), p.second.value_or(""));
         if (!r.ok()) return {false, r.error()};
         return {true, std::move(r).value()};
       }},
      {"--test-add-sidebar",
       [](const FlagParams& p) {
         // The name stays optional, so that the job can tell a missing name from an empty one.
         return from_status(test_add_sidebar_cli(p.first.value_or("/Users/Shared"), p.second));
       }},
      {"--register-sidebar-service",
       [](const FlagParams&) { return from_status(maintenance_cli_unsupported()); }},
      {"--sync-launch-at-login", [](const FlagParams&) { return from_status(maintenance_cli_unsupported()); }},
  }};
  return flags;
}

}  // namespace

std::optional<int> run_maintenance_flags(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err) {
  // In the order of precedence of the usage lines; each listed flag has its job here.
  const auto& jobs = maintenance_flags();
  // Precedence is the outer loop and position the inner one: "--print-paths --reset-all" runs the
  // reset, because it is listed earlier. Only one job runs, as both outcomes return.
  for (const MaintenanceFlagHelp& listed : maintenance_flag_help()) {
    const auto job = std::find_if(jobs.begin(), jobs.end(),
                                  [&](const MaintenanceFlag& f) { return f.flag == listed.flag; });
    if (job == jobs.end()) continue;
    const MaintenanceFlag& f = *job;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] != f.flag) continue;
      FlagParams params;
      // Taken as they stand, even when they look like flags. With "--test-add-domain d1" at the
      // end of the line, the first is "d1" and the second stays none.
      if (i + 1 < args.size()) params.first = args[i + 1];
      if (i + 2 < args.size()) params.second = args[i + 2];
      JobOutput result = f.run(params);
      if (result.ok) {
        out << result.text << '\n' << std::flush;
        return 0;
      }
      // "--full-backup-and-prune" is written "[full-backup-and-prune] error: ...".
      err << '[' << f.flag.substr(2) << "] error: " << result.text << '\n' << std::flush;
      return 1;
    }
  }
  return std::nullopt;
}

std::string deleted_version_text(const std::optional<std::string>& id) {
  if (!id) return "없음";
  std::string text;
  // Unsigned, so that the bytes of non-ASCII UTF-8 text, 0x80 and up, do not compare as negative
  // and get escaped; they are copied unchanged.
  for (unsigned char c : *id) {
    if (c < 0x20 || c == 0x7f) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      text += buf;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

Result<FullBackupOutcome> full_backup_and_prune_cli() {
  auto state = make_app_state(choose_data_root());
  // Comes before the services are made, so this early return has no drive seeding to stop.
  if (auto layout = ensure_data_layout(state->root); !layout.ok()) return failure(io_error_code(layout.error()));
  state->services = make_program_services(nullptr);
  // Must precede the backup, so that it works on the saved history location.
  history::history_folder_refresh(state->root, *state->services);
  // Under the data root's I/O lock, which a running desktop program shares.
  auto result = history_commands::history_full_backup_and_prune_oldest(*state);
  // Done before the result is looked at, so that a failed backup ends the seeding as well.
  stop_drive_seeding(*state->services);
  if (!result.ok()) return std::move(result).take_failure();
  return FullBackupOutcome{result->backup_count, std::move(result->deleted_version_id)};
}

// Takes the same steps as the full backup, and holds the reset's status until the seeding has
// stopped, so success and failure leave by the same path.
Status reset_all_cli() {
  auto state = make_app_state(choose_data_root());
  if (auto layout = ensure_data_layout(state->root); !layout.ok()) return failure(io_error_code(layout.error()));
  state->services = make_program_services(nullptr);
  history::history_folder_refresh(state->root, *state->services);
  // Under the data root's I/O lock, which a running desktop program shares.
  Status reset = history_commands::reset_all(nullptr, *state);
  stop_drive_seeding(*state->services);
  return reset;
}

Status maintenance_cli_unsupported() { return failure("macos_only"); }

// The checks come first, so a bad id or name reports its own error and only acceptable input gets
// the platform's answer. The id is checked before the name.
Status test_add_domain_cli(std::string_view id, std::string_view name) {
  if (auto checked = validate_id_arg(id); !checked.ok()) return std::move(checked).take_failure();
  if (auto checked = optional_trimmed_arg(std::string(name), kMaxDisplayNameBytes); !checked.ok()) {
    return std::move(checked).take_failure();
  }
  return failure("macos_only");
}

std::string print_paths_cli() {
  // This platform has no shared application-group folder.
  const char* home = std::getenv("HOME");
  // The null test has to stand first, since the UTF-8 check needs a string; an unset HOME and one
  // that is not UTF-8 both print as "HOME=".
  std::string home_text = home != nullptr && is_valid_utf8(home) ? home : "";
  return "HOME=" + home_text + "\nAPP_GROUP_ROOT=<none>";
}

Result<std::string> process_queue_item_cli(std::string_view domain_id, std::string_view item_id) {
  if (auto checked = validate_drive_file_args(domain_id, item_id); !checked.ok()) {
    return std::move(checked).take_failure();
  }
  // Chosen once and shared by the layout, the state and the queue, so that all three work on the
  // same folder.
  const std::filesystem::path root = choose_data_root();
  if (auto layout = ensure_data_layout(root); !layout.ok()) return failure(io_error_code(layout.error()));
  auto services = make_program_services(nullptr);
  auto state = make_app_state(root);
  state->services = services;
  cloud_files::QueueEnv env{root, cloud_files_data_root(), services->credentials, state};
  cloud_files::DrainRequest request;
  // Both filters are set, which narrows the drain to the one item of the one domain.
  request.domain_filter = std::string(domain_id);
  request.item_filter = std::string(item_id);
  request.limit = 1;
  auto drained = cloud_files::queue_drain(env, request);
  // Precedes the error return below, so a failed drain stops the seeding too.
  stop_drive_seeding(*services);
  if (!drained.ok()) return failure(io_error_code(drained.error()));
  return cloud_files::drain_report(*drained);
}

// When both path and name are bad, the path's error is the one reported.
Status test_add_sidebar_cli(std::string_view path, const std::optional<std::string>& name) {
  if (auto checked = validate_path_arg(path); !checked.ok()) return std::move(checked).take_failure();
  if (auto checked = optional_trimmed_arg(name, kMaxDisplayNameBytes); !checked.ok()) {
    return std::move(checked).take_failure();
  }
  return failure("macos_only");
}

}  // namespace kelvo
