// The maintenance flags of kelvon: one job run without any window.
//
// Nine flags, in this order of precedence: "--full-backup-and-prune", "--reset-all",
// "--list-domains", "--test-add-domain", "--print-paths", "--process-queue-item",
// "--test-add-sidebar", "--register-sidebar-service", "--sync-launch-at-login". The
// first flag of that order found anywhere on the command line wins, wherever it
// stands; the two arguments after it are its parameters (they may look like flags
// themselves). The job writes one result line to `out` (exit code 0) or one error
// line "[<flag name>] error: <text>" to `err` (exit code 1).
//
// The jobs use the desktop program's data root (choose_data_root). The handlers
// below are one per job, so that each can grow into its full work on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/kelvon_flags.h"
#include "base/result.h"

namespace kelvo {

// Runs the job of the first maintenance flag in `args` (the program path first) and
// returns its exit code; none, writing nothing, when no argument is a flag. Matching
// is on whole arguments, byte for byte.
std::optional<int> run_maintenance_flags(const std::vector<std::string>& args, std::ostream& out,
                                         std::ostream& err);

struct FullBackupOutcome {
  uint32_t backup_count = 0;
  std::optional<std::string> deleted_version_id;
};

// The full-backup line's form of a deleted version id: the id itself (a control
// character written as \u{<hex>}, so that the line stays one line), or "없음" when
// no version was deleted.
std::string deleted_version_text(const std::optional<std::string>& id);

// "--full-backup-and-prune": on the desktop program's data root (its layout ensured,
// the saved history location taken into use), the full backup and prune
// (history_commands/maintenance/full_backup_commands.h) under the I/O lock that a
// running desktop program shares; the error code otherwise.
Result<FullBackupOutcome> full_backup_and_prune_cli();

// "--reset-all": on the desktop program's data root (its layout ensured, the saved
// history location taken into use), reset_all (history_commands/maintenance/
// maintenance_commands.h): the drives, the activity log and the local history wiped,
// an empty drive list and activity log written; its error code otherwise.
Status reset_all_cli();

// "--list-domains", "--register-sidebar-service", "--sync-launch-at-login": always
// "macos_only".
Status maintenance_cli_unsupported();

// "--test-add-domain": "invalid_input" unless the trimmed id is 1 to 8192 bytes and
// the trimmed name at most 1024; otherwise always "macos_only".
Status test_add_domain_cli(std::string_view id, std::string_view name);

// "--print-paths": "HOME=<HOME, empty when unset or not UTF-8>" and
// "APP_GROUP_ROOT=<none>" (this platform has no application-group folder) on two
// lines, without a final line break. Reads no data root, creates nothing; never fails.
std::string print_paths_cli();

// "--process-queue-item": "invalid_input" when either trimmed id is empty, the domain
// id is over 8192 bytes or the item id over 262144 (checked before anything else).
// Then the data root's layout is ensured (its error code otherwise) and one drain of
// the placeholder drive's queue runs on it (that domain and
// item, one success at most, every type): "processed=<n>" and "signals=<...>" on two
// lines (cloud_files/queue_drain.h, drain_report); the drain's error code otherwise.
Result<std::string> process_queue_item_cli(std::string_view domain_id, std::string_view item_id);

// "--test-add-sidebar": validate_path_arg's "invalid_path" for the path;
// "invalid_input" when a name is given whose trimmed length exceeds 1024 bytes;
// otherwise always "macos_only".
Status test_add_sidebar_cli(std::string_view path, const std::optional<std::string>& name);

}  // namespace kelvo
