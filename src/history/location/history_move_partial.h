// Moving the history to another folder, what a stopped copy leaves: the record of a
// move in progress, Metadata/history_move_partial.json, which names the folder being
// copied into and what the copy adds to it, and the removal of exactly that.
//
// A move writes the record before it plans (the target alone), again once it knows
// what it will add (every destination file not there yet, every destination folder
// the walk made), and forgets it once the target is in force. A move that fails or is
// stopped removes what it added at once; one that was killed leaves the record, and
// the next start or the next move removes it. What it removes lies inside the target
// and never in or around the folder that holds the history in force, and a file that
// was in the target before the copy began is never removed.
//
// The record is guarded by the history move lock (.locks/history-move.lock): a move
// holds it for its whole run, outermost (before the I/O lock); a start only tries it,
// and leaves a record alone while a move of another process runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"
#include "base/io_error.h"
#include "base/record_kit/fields.h"
#include "history/location/history_migration_plan.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryMovePartialRel = "Metadata/history_move_partial.json";

struct HistoryMovePartial {
  std::string target;                        // the folder copied into
  bool target_made = false;                  // the target did not exist before the copy
  std::vector<std::string> added_files;      // destinations not there before the copy
  std::vector<std::string> added_folders;    // destination folders of the walk, parents first
};

// Waits for the history move lock.
IoResult<FileLock> history_move_lock(const std::filesystem::path& data_root);

// Writes the record of a move into `target` that has planned nothing yet.
IoStatus history_move_partial_begin(const std::filesystem::path& data_root, const std::filesystem::path& target,
                                    bool target_made);

// Writes the record again with what `plan` (walked from `source` into `target`) will
// add: each destination file not there now, each destination folder. Call after the
// plan, before the copy.
IoStatus history_move_partial_planned(const std::filesystem::path& data_root, const std::filesystem::path& source,
                                      const std::filesystem::path& target, bool target_made,
                                      const HistoryCopyPlan& plan);

// Forgets the record (the target is in force, or what it named was removed).
void history_move_partial_forget(const std::filesystem::path& data_root);

struct PartialCopyRemoved {
  uint64_t files = 0;    // files removed
  uint64_t kept = 0;     // named files left: outside the target, or in the history in force
  bool found = false;    // a record was there
};

// Removes what the recorded move added to its target, unless the target is
// `live_root` or lies inside or around it (the move took effect: nothing is removed),
// then forgets the record. Files first, then the folders left empty, deepest first,
// the target last when the move made it. Files are unlinked, never followed; each
// must lie, by its real folder, inside the real target and apart from `live_root`.
// A record that does not read is moved aside (one line on standard error) and
// nothing is removed. The caller holds the history move lock.
PartialCopyRemoved history_move_partial_remove(const std::filesystem::path& data_root,
                                               const std::filesystem::path& live_root);

// At start: when a record is there and no move runs (the move lock is free), removes
// what the killed move added (history_move_partial_remove against the history root in
// force) and says so on standard error. A record while a move runs is left alone.
void history_move_partial_finish_at_start(const std::filesystem::path& data_root);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::HistoryMovePartial> {
  using R = history::HistoryMovePartial;
  static constexpr std::string_view name = "HistoryMovePartial";
  static constexpr auto fields =
      std::tuple{field("target", &R::target), field("targetMade", &R::target_made),
                 field("addedFiles", &R::added_files), field("addedFolders", &R::added_folders)};
};

}  // namespace kelvo::kit
