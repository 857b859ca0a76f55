/*
 * Turns saves of an opened version's copy into versions of the file it came from, and tells the
 * drive turns which files to leave alone or how to classify them. The isolated pass loads the open
 * context, compares the copy's modification time with the remembered one, then checks for a
 * conflict and for a known state, waits for the file to settle and captures it under the guard's
 * lock. IsolatedCopyState carries the pending change from one cycle to the next, and the guard's
 * gate memory holds the fingerprint and size last dealt with. The drive-turn helpers share the
 * pass's freshness test and conflict rule.
 */
#include "watch/open_copy_watch.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/location/stable_file_ids.h"
#include "history/location/storage_pools_config.h"
#include "history/opened_copies/open_context.h"
#include "history/opened_copies/opened_copies.h"
#include "history/opened_copies/save_temp_names.h"
#include "watch/capture_retry.h"
#include "watch/save_conflicts.h"
#include "watch/watcher_log.h"
#include "watch/write_stability.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

// The name of a copy of a stored version materialised for opening.
constexpr std::string_view kMaterializedCopyPrefix = "KELVON_";
// Larger files are handed to the capture by path instead of being read here.
constexpr uint64_t kWatcherReadCapBytes = 104'857'600;
// Used both as the capture's reason and in the activity entry, so the two agree.
constexpr std::string_view kAutoSaved = "auto_saved";

const Clock& clock_of(const AppState& state) { return *state.services->clock; }

// Retry times are kept on the monotonic clock, so setting the wall clock neither hurries nor
// delays a retry.
int64_t steady_ms_of(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now().time_since_epoch()).count();
}

std::string copy_text_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Fresh by the state's wall clock; a clock before 1970 counts as fresh.
bool context_fresh(const history::OpenContext& context, const Clock& clock) {
  const auto now = clock.wall_now();
  if (now.time_since_epoch().count() < 0) return true;
  return history::open_context_is_fresh(context, unix_ms_from(now));
}

// The last component of `path` as text with backslashes as slashes; "" when it is not
// valid UTF-8.
std::string last_component_text(const fs::path& path) {
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return {};
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

// Whether some local drive's folder holds the path, by ASCII-lower-cased file-name keys.
bool some_local_drive_owns(const std::vector<Drive>& drives, std::string_view path_key) {
  for (const Drive& drive : drives) {
    if (ascii_lower(drive.type) != "local" || !drive.local_mount_path) continue;
    const std::string_view folder = trim_unicode_whitespace(*drive.local_mount_path);
    if (folder.empty()) continue;
    const std::string folder_key = ascii_lower(history::normalize_file_key(folder));
    // An empty key is a prefix of every path, so without this test such a drive would own any key
    // that begins with a slash.
    if (folder_key.empty()) continue;
    if (path_key == folder_key) return true;
    // The slash after the prefix keeps neighbours apart: the folder key mnt/work owns
    // mnt/work/a.txt but not mnt/workshop/a.txt, whose next character is an s.
    if (path_key.size() > folder_key.size() && path_key.starts_with(folder_key) && path_key[folder_key.size()] == '/') {
      return true;
    }
  }
  return false;
}

// True when the guard remembers exactly this fingerprint and size under the key, as it does after
// a baseline or a capture; the file then needs no new version.
bool gate_holds(const WatchCaptureGuard& guard, std::string_view key, uint64_t fingerprint, uint64_t size) {
  const auto memory = guard.gate_memory(key);
  return memory && memory->present && memory->fingerprint == fingerprint && memory->size_bytes == size;
}

SnapshotGateMemory gate_entry(uint64_t fingerprint, uint64_t size) {
  return SnapshotGateMemory{.present = true, .fingerprint = fingerprint, .size_bytes = size};
}

// The trimmed opened-from id, none when blank.
std::optional<std::string> opened_from_for_event(std::string_view opened_from_version_id) {
  std::string id = copy_text_trimmed(opened_from_version_id);
  if (id.empty()) return std::nullopt;
  return id;
}

// The view points into `text`, so the caller must keep that optional in a variable until the call
// that takes the view has returned.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

void record_activity(const AppState& state, std::string_view kind, const nlohmann::json& meta) {
  // The activity hook is optional: when none is set the entry is dropped and the caller goes on.
  if (state.services->record_activity) state.services->record_activity(state.root, std::string(kind), meta);
}

void log_line(const AppState& state, const std::string& line) { local_watcher_log(state.root, line); }

// The opened-copy pass's save-conflict report: the record goes (the copy stays), the
// pass forgets the copy, the conflict is emitted; no activity, no capture.
void report_isolated_save_conflict(const AppState& state, const history::OpenContext& context,
                                   IsolatedCopyState& copy_state) {
  (void)history::open_context_remove_record(state);
  // Once forgotten, the copy gets a new first look if a later context names the same path again.
  copy_state.clear();
  const auto stable_id = history::stable_file_id_get(state.root, context.drive_id, context.file_name);
  const auto opened_from = opened_from_for_event(context.opened_from_version_id);
  emit_save_conflict(state, context.drive_id, context.file_name, view_of(stable_id), view_of(opened_from));
  log_line(state, "[local_watcher] save_conflict_isolated driveId=" + context.drive_id +
                      " fileName=" + context.file_name);
}

// Steps 12-14 of a change of the copy once it has settled: under the capture lock,
// read (within the cap, regular files only) and capture it as a version of the file
// it was opened from.
void capture_settled_copy(const AppState& state, WatchCaptureGuard& guard, const history::OpenContext& context,
                          const std::string& copy, const std::string& gate_key, const FileObservation& settled,
                          IsolatedCopyState& copy_state, const VersionCapture& record) {
  const fs::path copy_path(copy);
  const uint64_t fingerprint = file_stat(copy_path);
  auto capture_lock = guard.lock_capture();
  // The pass asked the gate before the settle wait; it is asked again under the lock with the
  // settled file's values, as the file may have changed in between.
  if (gate_holds(guard, gate_key, fingerprint, settled.size_bytes)) {
    copy_state = {copy, settled.modified_ns};
    return;
  }
  capture::RecordVersionRequest request;
  request.drive_id = context.drive_id;
  request.file_name = context.file_name;
  request.reason = std::string(kAutoSaved);
  request.pools_config = history::load_history_storage_pools_config(state.root);
  if (settled.size_bytes <= kWatcherReadCapBytes) {
    if (auto bytes = read_file_capped_at(copy_path, kWatcherReadCapBytes); bytes.ok()) {
      // Checking size and time after the read keeps out bytes that were read while the application
      // was writing again. The return leaves copy_state as it was, so the change stays pending for
      // a later pass.
      if (!file_matches_settled(copy_path, bytes->size(), settled.modified_ns)) {
        log_line(state, "[local_watcher] isolated driveId=" + context.drive_id + " fileName=" + context.file_name +
                            " 읽기 중 파일 변경 → 캡처 스킵(재시도 대기)");
        return;
      }
      request.content = std::move(bytes).value();
    }
  }
  // Content is absent when the copy is over the cap and also when reading it failed, so the
  // request carries either bytes or a path, not both.
  if (!request.content) request.source_path = copy_path;

  auto recorded = record(state, request);
  if (!recorded.ok()) {
    log_line(state, "[local_watcher] create_checkpoint_isolated 실패 driveId=" + context.drive_id +
                        " fileName=" + context.file_name + " err=" + recorded.error().message);
    // A retry needs a transient error, a state that already watches this copy and a failure count
    // below the limit. In any other case the code below accepts the settled time and the change is
    // given up until the copy's time moves again.
    if (capture_error_is_transient(recorded.error()) && copy_state.watching(copy) &&
        copy_state.capture_failures < kCaptureRetryLimit) {
      // The copy's time stays as it was, so a later pass takes the change again.
      ++copy_state.capture_failures;
      // The count is raised before the delay is looked up, so a first failure asks for the delay
      // of attempt 1. By the header's 4, 8 and 16 s, a first failure at 10,000 ms is due again at
      // 14,000 ms.
      copy_state.retry_due_ms = steady_ms_of(clock_of(state)) + capture_retry_delay(copy_state.capture_failures).count();
      return;
    }
    // Storing the settled time closes the change. The fields not named here fall back to their
    // defaults, which also resets the failure count and the due time.
    copy_state = {copy, settled.modified_ns};
    return;
  }
  const std::string& version_id = recorded->item.id;
  (void)history::open_context_touch(state, version_id);
  // Only a successful capture gets this far; a failed one must not enter the gate, or the next try
  // would be passed over as already known.
  guard.remember_gate(gate_key, gate_entry(fingerprint, settled.size_bytes));
  copy_state = {copy, settled.modified_ns};
  // A copy saved again with the content of its newest version records nothing.
  if (recorded->is_new) {
    record_activity(state, "history.auto_saved",
                    {{"driveId", context.drive_id},
                     {"fileName", context.file_name},
                     {"historyEventId", version_id},
                     {"isolatedOpen", true},
                     {"reason", kAutoSaved}});
  }
  // The hand-over of a new version to the cloud history comes with the cloud history client.
  log_line(state, "[local_watcher] history_ok_isolated driveId=" + context.drive_id + " fileName=" +
                      context.file_name + " historyId=" + version_id +
                      " committed=" + (recorded->is_new ? "true" : "false"));
}

}  // namespace

std::string isolated_copy_gate_key(const history::OpenContext& context, std::string_view copy) {
  std::string key = "openctx:";
  key += trim_unicode_whitespace(context.drive_id);
  key += ':';
  key += context.file_name;
  key += ':';
  // With the path in the key, two copies opened from the same file keep separate gate entries.
  key += copy;
  return key;
}

// A return that leaves copy_state alone keeps the change pending for the next pass, while storing
// the new time closes it. Keep this in mind when adding an early exit. An unchanged copy or a
// retry not yet due returns before the conflict check and the settle wait.
void local_watcher_isolated_pass(const AppState& state, WatchCaptureGuard& guard, IsolatedCopyState& copy_state,
                                 const StoppableClock* settle_clock, const VersionCapture& record) {
  auto loaded = history::open_context_load(state);
  if (!loaded.ok()) {
    // Without a readable context there is no copy to follow, so a context that appears later
    // begins with a first look.
    copy_state.clear();
    return;
  }
  const history::OpenContext& context = *loaded;
  if (!context_fresh(context, clock_of(state))) {
    (void)history::open_context_clear(state);
    copy_state.clear();
    return;
  }
  const std::string copy = copy_text_trimmed(context.opened_path);
  if (copy.empty()) {
    copy_state.clear();
    return;
  }
  const fs::path copy_path(copy);
  // Only a regular file is watched (a link, a FIFO or a device never is).
  const std::optional<FileObservation> seen = observe_regular_file(copy_path);
  // A copy that the drive turns do not skip is left to them; handling it here as well would take
  // the same save twice. A state that names another copy may stay, because it does not count as
  // watching this one.
  if (!seen || !local_watcher_skips_path(state, copy_path)) {
    if (copy_state.path == copy) copy_state.clear();
    return;
  }
  // A copy the opener recorded is compared with its state as materialised, so a save
  // made before this first look still counts as a change.
  if (!copy_state.watching(copy)) {
    // With a recorded time of 1000 ns and a seen time of 1500 ns, the comparison further down
    // finds a change and the pass goes on. With 1500 ns recorded it returns there as unchanged,
    // and no baseline is logged.
    if (auto materialized = history::opened_copy_recorded_mtime_ns(state.root, copy_path)) {
      copy_state = {copy, *materialized};
    }
  }
  const uint64_t fingerprint = file_stat(copy_path);
  const std::string gate_key = isolated_copy_gate_key(context, copy);

  if (!copy_state.watching(copy)) {
    (void)history::open_context_note_write(state, copy_path);
    copy_state = {copy, seen->modified_ns};
    // The baseline enters the gate too, so a later look that finds the same fingerprint and size
    // captures nothing.
    guard.remember_gate(gate_key, gate_entry(fingerprint, seen->size_bytes));
    log_line(state, "[local_watcher] isolated_open_baseline driveId=" + context.drive_id +
                        " fileName=" + context.file_name + " path=" + copy);
    return;
  }
  // Any difference counts as a change, also a time that went back, as when an older file is put
  // over the copy.
  if (copy_state.mtime_ns == seen->modified_ns) return;
  // The due time has a meaning only after a failure, hence the test of the count first. A save
  // made while the retry is waiting waits with it.
  if (copy_state.capture_failures != 0 && steady_ms_of(clock_of(state)) < copy_state.retry_due_ms) return;

  // This comes before the gate and the settle wait because a save against a superseded version is
  // reported and not captured, whether or not its writing has finished.
  if (save_conflict_holds(state, context.drive_id, context.file_name, context.opened_from_version_id,
                          context.branch_id)) {
    report_isolated_save_conflict(state, context, copy_state);
    return;
  }
  // The time moved but the fingerprint and size are known, so only the remembered time is brought
  // up to date.
  if (gate_holds(guard, gate_key, fingerprint, seen->size_bytes)) {
    copy_state = {copy, seen->modified_ns};
    return;
  }
  const Clock& wait_clock = settle_clock ? static_cast<const Clock&>(*settle_clock) : clock_of(state);
  const std::optional<FileObservation> settled = write_stability_wait(copy_path, wait_clock);
  // Tested before the result is looked at: a stop cuts the wait short, so the pass ends quietly
  // with the change still pending and without the log line for an unsettled file.
  if (settle_clock && settle_clock->stopping()) return;
  if (!settled) {
    log_line(state, "[local_watcher] isolated driveId=" + context.drive_id + " fileName=" + context.file_name +
                        " 쓰기 미안정 → 캡처 스킵(재시도 대기)");
    return;
  }
  // The settled observation is passed on, not the first one, since the copy may have grown during
  // the wait; the read is checked against these values.
  capture_settled_copy(state, guard, context, copy, gate_key, *settled, copy_state, record);
}

bool local_watcher_skips_path(const AppState& state, const fs::path& path) {
  // Reads the context and the drive registry anew for this one path; a caller with many paths
  // should load the rules once and use the other overload.
  return local_watcher_skips_path(state, local_watcher_skip_rules(state), path);
}

SkipPathRules local_watcher_skip_rules(const AppState& state) {
  SkipPathRules rules;
  if (auto context = history::open_context_load(state); context.ok()) rules.context = std::move(context).value();
  if (auto drives = load_drives(state.root); drives.ok()) rules.drives = std::move(drives).value();
  return rules;
}

bool local_watcher_skips_path(const AppState& state, const SkipPathRules& rules, const fs::path& path) {
  const std::string name = last_component_text(path);
  // Decided by the name alone, so a materialised copy is skipped even after its context has gone
  // stale or was removed. A name that is not valid UTF-8 arrives here empty and cannot match.
  if (name.starts_with(kMaterializedCopyPrefix)) return true;
  if (rules.context && context_fresh(*rules.context, clock_of(state))) {
    if (history::open_context_is_save_temp_of_file(*rules.context, path.string(), clock_of(state)) ||
        history::is_save_temp_sibling_of(rules.context->file_name, name)) {
      return true;
    }
  }
  // The two missing inputs act in opposite ways: without a registry the owner cannot be told and
  // the file is skipped, while without a context only the tests above fall away.
  if (!rules.drives) return true;
  // The path goes through the same normalising and lower-casing as the drive folders, since the
  // two keys are compared byte by byte. Letters outside ASCII are not lower-cased.
  const std::string path_key = ascii_lower(history::normalize_file_key(path.string()));
  if (path_key.empty()) return true;
  return !some_local_drive_owns(*rules.drives, path_key);
}

OpenCopyClassification open_copy_classify(const AppState& state, std::string_view drive_id,
                                          std::string_view relative_key, const fs::path& path) {
  const std::string without_temp = history::source_path_for_kelvo_new_copy(relative_key);
  std::optional<history::OpenContextTarget> target;
  if (auto context = history::open_context_load(state); context.ok()) {
    const Clock& clock = clock_of(state);
    if (!context_fresh(*context, clock)) {
      (void)history::open_context_clear(state);
    } else if (history::open_context_matches_opened_path(*context, path.string(), clock) ||
               history::open_context_is_save_temp_of_file(*context, path.string(), clock)) {
      target = history::OpenContextTarget{context->drive_id, context->file_name, context->opened_from_version_id,
                                          context->branch_id};
    }
  }
  if (!target) target = history::open_context_for_path(state, relative_key);
  // Tried after the key as given, so a file is first matched under its own name, and left out when
  // the key has no such ending because the lookup would only repeat.
  if (!target && without_temp != relative_key) target = history::open_context_for_path(state, without_temp);
  if (target) {
    // The claim replaces the caller's drive and key, so a save written elsewhere still joins the
    // history of the file that was opened.
    return {target->drive_id, history::source_path_for_kelvo_new_copy(target->file_name),
            target->opened_from_version_id, target->branch_id, true};
  }
  return {std::string(drive_id), history::source_path_for_kelvo_new_copy(without_temp), "", "", false};
}

bool save_conflict_holds(const AppState& state, std::string_view drive_id, std::string_view file_name,
                         std::string_view opened_from_version_id, std::string_view branch_id) {
  std::optional<std::string_view> branch;
  // A blank branch id is passed on as none, not as an empty name; any other id goes on untrimmed.
  if (!trim_unicode_whitespace(branch_id).empty()) branch = branch_id;
  return history::version_behind_branch_head(state, drive_id, file_name, opened_from_version_id, branch);
}

bool save_conflict_holds(const AppState& state, const OpenCopyClassification& classification) {
  // An unclaimed file has an empty opened-from id and so never conflicts, which lets a turn ask
  // this for any classification.
  return save_conflict_holds(state, classification.drive_id, classification.file_name,
                             classification.opened_from_version_id, classification.branch_id);
}

// Unlike the isolated pass's report, this one appends an activity and leaves IsolatedCopyState
// untouched. The classification holds its own strings, so removing the record first takes nothing
// from the report.
void report_turn_save_conflict(const AppState& state, const OpenCopyClassification& classification) {
  (void)history::open_context_remove_record(state);
  const auto stable_id = history::stable_file_id_get(state.root, classification.drive_id, classification.file_name);
  const auto opened_from = opened_from_for_event(classification.opened_from_version_id);
  emit_save_conflict(state, classification.drive_id, classification.file_name, view_of(stable_id),
                     view_of(opened_from));
  record_activity(state, "history.save_conflict",
                  {{"driveId", classification.drive_id},
                   {"fileName", classification.file_name},
                   {"openedFromVersionId", classification.opened_from_version_id},
                   {"stableFileId", stable_id ? nlohmann::json(*stable_id) : nlohmann::json(nullptr)}});
  log_line(state, "[local_watcher] save_conflict driveId=" + classification.drive_id +
                      " fileName=" + classification.file_name +
                      " opened_from=" + classification.opened_from_version_id);
}

}  // namespace kelvo::watch
