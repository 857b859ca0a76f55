// Saves of opened versions: the copy of a stored version that the user opened in its
// application (the open-version context, history/opened_copies/open_context.h) is
// watched so that its saves join the history of the file it was opened from, and a save
// made against a version that is no longer the head of its branch is reported as a save
// conflict instead of being captured.
//
// Everything here runs on the local watcher's thread. The current time is the wall
// time of state.services->clock; the settle wait sleeps on that clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/records/open_version_context.h"
#include "watch/stoppable_clock.h"
#include "watch/watch_capture_guard.h"

namespace kelvo::watch {

// The opened-copy pass's memory between cycles, owned by the watcher: the copy it
// watches (the trimmed openedPath) and that copy's modification time (ns since the
// Unix epoch) when it last looked. An empty path: watching nothing.
// How a version is recorded: capture::record_local_version in the program; tests
// inject failures through it.
using VersionCapture =
    std::function<IoResult<capture::RecordedCheckpoint>(const AppState&, const capture::RecordVersionRequest&)>;

struct IsolatedCopyState {
  std::string path;
  int64_t mtime_ns = 0;
  // Transient capture failures of the copy's pending change (capture_retry.h), and
  // the monotonic ms from which it is tried again.
  uint8_t capture_failures = 0;
  int64_t retry_due_ms = 0;

  bool watching(std::string_view copy) const { return !path.empty() && path == copy; }
  void clear() { *this = {}; }
  bool operator==(const IsolatedCopyState&) const = default;
};

// The gate memory key of the opened-copy pass: "openctx:" + trimmed driveId + ":" +
// trimmed fileName + ":" + `copy` (the trimmed openedPath).
std::string isolated_copy_gate_key(const history::OpenContext& context, std::string_view copy);

// One look at the copy the open context names, once per watcher cycle before the
// drive turns. Watches it only while the context is fresh and the copy is a regular
// file that no drive turn owns (local_watcher_skips_path); takes the first look as the
// baseline (or, when the opened-copy record holds the copy, its time as materialised);
// a later settled change is reported as a save conflict when the opened version is
// superseded, else captured as "auto_saved" under the context's drive and file name
// (activity "history.auto_saved" with isolatedOpen true, context moved on to the new
// version). Baselines, captures, conflicts and skips are logged; nothing is returned. Takes
// guard's capture lock around its capture. The settle wait sleeps on `settle_clock`
// when given (the watcher's: once it is asked to stop, the wait ends at once and the
// pass returns without a capture), else on the services' clock. The capture goes
// through `record`; one that failed with a transient error is tried again at later
// passes after 4, 8 and 16 s, any other failure only when the copy changes again.
void local_watcher_isolated_pass(const AppState& state, WatchCaptureGuard& guard, IsolatedCopyState& copy_state,
                                 const StoppableClock* settle_clock = nullptr,
                                 const VersionCapture& record = capture::record_local_version);

// True when a drive turn must pass `path` over: a materialised version copy (last
// component "KELVON_..."), the open context's copy or an atomic-save sibling of its
// file, an unreadable drive registry, an empty file-name key, or a path that lies in
// no local drive's folder (type "local" in any case, mounted or not; keys compared in
// ASCII lower case).
bool local_watcher_skips_path(const AppState& state, const std::filesystem::path& path);

// What local_watcher_skips_path goes by, read once for a turn's many files: the open
// context and the drive registry, each as the files held them then.
struct SkipPathRules {
  std::optional<history::OpenContext> context;  // none: no context could be read
  std::optional<std::vector<Drive>> drives;     // none: the registry could not be read
};
SkipPathRules local_watcher_skip_rules(const AppState& state);

// local_watcher_skips_path by `rules` (the context's freshness judged now).
bool local_watcher_skips_path(const AppState& state, const SkipPathRules& rules, const std::filesystem::path& path);

// Under which drive and file name a written file is recorded, and whether an open
// context claims it.
struct OpenCopyClassification {
  std::string drive_id;
  std::string file_name;
  std::string opened_from_version_id;  // "" when unclaimed
  std::string branch_id;               // "" when unclaimed
  bool claimed = false;

  bool operator==(const OpenCopyClassification&) const = default;
};

// Classifies the file at `path` (relative key `relative_key` under drive `drive_id`):
// claimed by a fresh context whose openedPath is `path` (paths_equal_normalized) or
// whose file it is a save temporary of, else by a fresh context whose file has the
// stem of the relative key (or of the key without its save-temporary ending). A
// claimed file takes the context's drive, file name (save-temporary ending removed),
// opened-from version and branch; an unclaimed one keeps `drive_id` and the relative
// key without its save-temporary ending. A stale context is cleared here.
OpenCopyClassification open_copy_classify(const AppState& state, std::string_view drive_id,
                                          std::string_view relative_key, const std::filesystem::path& path);

// The save-conflict rule: true when the opened-from version is not blank and the
// head of its branch is known and differs from it (history::version_behind_branch_head).
// An empty opened-from id, or a file without a known head, never conflicts.
bool save_conflict_holds(const AppState& state, std::string_view drive_id, std::string_view file_name,
                         std::string_view opened_from_version_id, std::string_view branch_id);
bool save_conflict_holds(const AppState& state, const OpenCopyClassification& classification);

// The drive turn's save-conflict report: removes the open-context record (the copy
// stays: it holds the conflicting save), emits the conflict (emit_save_conflict, with
// the file's stable id when one is recorded), appends the activity
// "history.save_conflict" {driveId, fileName, openedFromVersionId, stableFileId or
// null} and writes the "save_conflict" line. The turn then passes the file over.
void report_turn_save_conflict(const AppState& state, const OpenCopyClassification& classification);

}  // namespace kelvo::watch
