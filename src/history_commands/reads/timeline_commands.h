// The timeline archive browsed by calendar period and by file: the period tree
// (decades, years, months, days, hours), one file's archived versions, its milestones
// and the milestones across files. Asynchronous; each reads the archive inline on the
// command's task and writes nothing but what ensuring the history index writes. None
// replays the pending ledger first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/history_command_records.h"
#include "history_commands/reads/archive_command_replies.h"

namespace kelvo::history_commands {

// The periods of `scope` (trimmed, compared exactly: "decade", "year", "month", "day",
// "hour"; another scope lists nothing) under `parent_key` (timeline_archive_list_periods),
// newest first. Holds the I/O lock for the whole query and ensures nothing.
// Errors: "io_error" (a broken I/O lock, the archive's lock or database), the archive's codes.
Result<std::vector<PeriodRollupReply>> timeline_list_period_buckets(AppState& state, std::string scope,
                                                                    std::optional<std::string> parent_key);

// The same periods; ensures the history index under the I/O lock and queries after it.
Result<std::vector<PeriodRollupReply>> archive_catalog_list_periods(AppState& state, std::string scope,
                                                                    std::optional<std::string> parent_key);

// The file's archived versions, newest first; `limit` absent 2000, bounded to 1..2000.
// Drive id and file name are trimmed and checked (validate_drive_file_args:
// "invalid_input") before any lock.
Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_file_versions(AppState& state,
                                                                                 std::string drive_id,
                                                                                 std::string file_name,
                                                                                 std::optional<uint32_t> limit);

// The file's milestones, pinned versions and manual backups, newest first, from
// `offset` (absent 0); `limit` absent 200, bounded to 1..200. Checks as above.
Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_milestones(AppState& state, std::string drive_id,
                                                                              std::string file_name,
                                                                              std::optional<uint32_t> offset,
                                                                              std::optional<uint32_t> limit);

// The versions with a non-blank milestone title across files, of one drive when the
// trimmed `drive_id` is not blank (no length check), newest first, from `offset`
// (absent 0); `limit` absent 500, bounded to 1..2000.
Result<std::vector<history::LocalHistoryVersionRow>> timeline_list_milestones_all(AppState& state,
                                                                                  std::optional<std::string> drive_id,
                                                                                  std::optional<uint32_t> offset,
                                                                                  std::optional<uint32_t> limit);

}  // namespace kelvo::history_commands
