// The local watcher's capture of one settled file (a job on a capture worker) and what
// the watcher's thread remembers of it afterwards.
#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "activity/activity_log.h"
#include "base/beneath_open.h"
#include "base/json.h"
#include "history/documents/file_key.h"
#include "history/opened_copies/open_context.h"
#include "watch/capture_retry.h"
#include "watch/local_watcher.h"
#include "watch/local_watcher_internal.h"
#include "watch/snapshot_gate.h"
#include "watch/watcher_log.h"
#include "watch/write_stability.h"

namespace kelvo::watch {

namespace fs = std::filesystem;
using internal::line;
using internal::unix_ms_of_ns;

namespace {

// Whether `relative` still leads, beneath the drive folder and through no link, to the
// file `judged` observed.
bool still_at_its_name(int drive_fd, std::string_view relative, const FileObservation& judged) {
  auto place = open_parent_beneath(drive_fd, relative);
  if (!place.ok()) return false;
  const std::optional<FileObservation> now = observe_regular_file_in(place->folder.get(), place->name);
  return now && now->device == judged.device && now->inode == judged.inode;
}

}  // namespace

void LocalWatcher::prepare_capture(std::string_view drive_id, const fs::path& folder, int drive_fd,
                                   const TurnFile& file, PreparedCapture& out) {
  using Kind = CaptureOutcome::Kind;
  const AppState& state = *state_;
  const fs::path& data_root = state.root;
  const std::string_view raw = scan_.key(file.index);
  const FileObservation settled = *file.settled;
  const uint64_t size = settled.size_bytes;            // S
  const int64_t settled_mtime = settled.modified_ns;  // T
  auto key = history::FileKey::from_disk_name(raw);
  if (!key.ok()) return;
  const std::string& rel = key->str();
  std::string file_key(drive_id);
  file_key.append("::").append(raw);
  const CaptureOutcome look_again{Kind::look_again, false, true};
  out.outcome = look_again;

  // The file's folder, opened beneath the drive folder without following a link: the
  // read and the capture look at the file in this folder.
  IoResult<BeneathEntry> place = open_parent_beneath(drive_fd, raw);
  if (!place.ok()) {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel,
                                       internal::refused_beneath(place.error()) ? " 링크를 거치는 경로 → 캡처 스킵"
                                                                                : " 쓰기 미안정 → 캡처 스킵(재시도 대기)"}));
    return;
  }
  const int folder_fd = place->folder.get();
  const std::string name = place->name;
  const fs::path path = folder / fs::path(std::string(raw));

  const uint64_t fingerprint = unix_ms_of_ns(settled_mtime);  // F: the settled file's time in ms
  const internal::NewestVersion newest = internal::newest_version(state, drive_id, *key);
  SnapshotGateInput gate;
  gate.now_ms = unix_ms_from(clock_->wall_now());
  gate.last_version_ms = newest.time_ms;
  gate.previous_size_bytes = newest.size_bytes;
  gate.new_size_bytes = size;
  if (fingerprint != 0) gate.fingerprint = fingerprint;
  gate.memory = guard_.gate_memory(file_key).value_or(SnapshotGateMemory{});
  const SnapshotGateVerdict verdict = snapshot_gate(data_root, gate);
  if (verdict != SnapshotGateVerdict::pass) {
    local_watcher_log(data_root, line({"gate_skip driveId=", drive_id, " file=", rel,
                                       " reason=", snapshot_gate_reason_text(verdict)}));
    const bool captured_already =
        gate.memory.present && gate.memory.fingerprint == fingerprint && gate.memory.size_bytes == size;
    // A newest version dated after now (the clock was put back) counts as 0 ms ago
    // until the clock catches up, which waiting a few turns does not bring about.
    const bool interval_can_pass = gate.last_version_ms && gate.now_ms >= *gate.last_version_ms;
    if (verdict == SnapshotGateVerdict::min_interval && !captured_already && interval_can_pass) {
      // Not forgotten: the same content is put to the gate again at the next turns.
      out.outcome = {Kind::gate_interval, false, true};
    } else {
      out.outcome = {Kind::remember_settled, false, false};
    }
    return;
  }

  if (options_.before_read_for_testing) options_.before_read_for_testing(raw);

  const auto changed_while_read = [&] {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel, " 읽기 중 파일 변경 → 캡처 스킵(재시도 대기)"}));
    out.outcome = look_again;
  };
  // The settled file, opened in its folder without following a link; only the file
  // that settled (the same device, inode, size and time) is read, here or by the capture.
  UniqueFd opened_file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int open_errno = opened_file.valid() ? 0 : errno;
  std::optional<std::string> content;
  bool read_failed = size > kLocalWatcherReadCap;
  if (!opened_file.valid()) {
    if (open_errno == ELOOP || open_errno == ENXIO) {
      // Replaced by a link or a socket since it settled: never read, never captured.
      out.outcome = {Kind::remember, false, false};
      return;
    }
    read_failed = true;
  } else {
    const std::optional<FileObservation> opened = observe_open_file(opened_file.get());
    if (!opened) {
      // Replaced by a FIFO or a device since it settled: never read, never captured.
      out.outcome = {Kind::remember, false, false};
      return;
    }
    if (*opened != settled) return changed_while_read();
  }
  if (opened_file.valid() && !read_failed) {
    IoResult<std::string> read = read_open_file_capped(opened_file.get(), kLocalWatcherReadCap);
    if (read.ok()) {
      const std::optional<FileObservation> after = observe_open_file(opened_file.get());
      if (!after || after->size_bytes != read.value().size() || after->modified_ns != settled_mtime)
        return changed_while_read();
      content = std::move(read).value();
    } else {
      read_failed = true;
    }
  }
  if (read_failed) {
    local_watcher_log(data_root, line({"driveId=", drive_id, " file=", rel, " fs::read 실패(권한 또는 샌드박스)"}));
  }
  // The name must still lead to that file: a folder on its way swapped for a link (or
  // the file moved) since it was opened leaves nothing captured under the name.
  if (!still_at_its_name(drive_fd, raw, settled)) return changed_while_read();

  const OpenCopyClassification target = open_copy_classify(state, drive_id, rel, path);
  if (target.claimed) {
    IoResult<bool> initial = history::open_context_note_write(state, path);
    if (initial.ok() && initial.value()) {
      guard_.remember_gate(file_key, SnapshotGateMemory{true, fingerprint, size});
      local_watcher_log(data_root, line({"skip_initial_materialization driveId=", target.drive_id,
                                         " fileName=", target.file_name}));
      out.outcome = {Kind::remember_settled, false, false};
      return;
    }
  }
  if (save_conflict_holds(state, target)) {
    report_turn_save_conflict(state, target);
    return;
  }

  capture::RecordVersionRequest& request = out.request;
  request.drive_id = target.drive_id;
  request.file_name = target.file_name;
  request.reason = "auto_saved";
  if (content) {
    request.content = std::move(content);
  } else if (opened_file.valid()) {
    request.source_fd = opened_file.get();  // the capture reads the file opened and checked here
  } else {
    request.source_path = place->path();  // not opened: the capture meets the same refusal
  }
  request.pools_config = turn_pools_;
  request.record_nothing_if_store_fails = true;  // a failed save stays pending, unrecorded
  request.known_orphans = turn_orphans_;          // the relink reads only these histories
  request.saved_at_ms = fingerprint;              // saved when it settled, whenever it is captured
  out.to_record = true;
  out.file = std::move(opened_file);
  out.place.emplace(std::move(place).value());
  out.target = target;
  out.file_key = std::move(file_key);
  out.path = path;
  out.fingerprint = fingerprint;
  out.size = size;
  out.read_failed = read_failed;
}

IoResult<capture::RecordedCheckpoint> LocalWatcher::record_prepared(capture::CaptureBatch& batch,
                                                                    PreparedCapture& prepared, bool on_worker) {
  if (options_.before_record_for_testing) options_.before_record_for_testing(prepared.request);
  if (on_worker) return batch.record_alongside(prepared.request);
  return batch_turns_ ? batch.record(prepared.request) : options_.capture(*state_, prepared.request);
}

LocalWatcher::CaptureOutcome LocalWatcher::after_record(const TurnFile& file, PreparedCapture& prepared,
                                                        const IoResult<capture::RecordedCheckpoint>& recorded) {
  using Kind = CaptureOutcome::Kind;
  const AppState& state = *state_;
  const fs::path& data_root = state.root;
  const OpenCopyClassification& target = prepared.target;
  if (!recorded.ok()) {
    const IoError& error = recorded.error();
    local_watcher_log(data_root, line({"create_checkpoint 실패 driveId=", target.drive_id,
                                       " fileName=", target.file_name, " err=", error.message}));
    // A file the watcher cannot read got no version: the user hears of it once per
    // change, and it counts as a file that cannot be protected until it is read.
    bool reported = false;
    bool source_unreadable = false;
    if (prepared.read_failed) {
      if (auto unreadable = capture::capture_source_unreadable(prepared.path)) {
        if (file.retry != SeenRetry::unreadable)
          report_unreadable(target.drive_id, target.file_name, io_error_code(*unreadable));
        if (!capture_error_is_transient(error)) return {Kind::unreadable, false, true};
        reported = true;
        source_unreadable = true;
      }
    }
    // The file could be read: a failure of the history side (its folder read-only,
    // unreadable or gone for a while) passes when the folder is mended.
    const bool history_side =
        !source_unreadable && capture_error_is_history_side(error) && !capture::capture_source_unreadable(prepared.path);
    if (!capture_error_is_transient(error) && !history_side) return {Kind::remember, false, false};
    // Pending until it is recorded: reported once per change, tried again forever.
    if (file.failures == 0 && !reported) report_unreadable(target.drive_id, target.file_name, io_error_code(error));
    return {Kind::pending, false, true};
  }
  const capture::RecordedCheckpoint& checkpoint = recorded.value();
  const std::string& version_id = checkpoint.item.id;
  if (checkpoint.is_new) versions_recorded_.fetch_add(1);
  if (target.claimed) (void)history::open_context_touch(state, version_id);
  guard_.remember_gate(prepared.file_key, SnapshotGateMemory{true, prepared.fingerprint, prepared.size});
  // Only a new version is a save the user hears of: a file touched, or read again at a
  // start, with the content of its newest version records nothing.
  if (checkpoint.is_new) {
    pending_activity_.emplace_back("history.auto_saved", nlohmann::json{{"driveId", target.drive_id},
                                                                        {"fileName", target.file_name},
                                                                        {"reason", "auto_saved"},
                                                                        {"historyEventId", version_id}});
  }
  // A new version would go on to the cloud history here; this program has no cloud
  // history client yet.
  local_watcher_log(data_root, line({"history_ok driveId=", target.drive_id, " fileName=", target.file_name,
                                     " historyId=", version_id}));
  return {Kind::remember, checkpoint.is_new, false};
}

void LocalWatcher::record_pending_activity() {
  if (pending_activity_.empty()) return;
  const AppState& state = *state_;
  (void)activity_log_ensure(state.root);
  if (state.services->record_activities) {
    state.services->record_activities(state.root, pending_activity_);
  } else if (state.services->record_activity) {
    for (const auto& [kind, meta] : pending_activity_) state.services->record_activity(state.root, kind, meta);
  }
  pending_activity_.clear();
}

void LocalWatcher::apply_outcome(std::string_view drive_id, DriveMarks* marks, const TurnFile& file,
                                 const CaptureOutcome& outcome) {
  using Kind = CaptureOutcome::Kind;
  const std::string_view raw = scan_.key(file.index);
  if (outcome.mark_again) look_again_next_turn(marks, raw);
  if (outcome.kind == Kind::look_again) return;
  key_.set_drive(drive_id);
  const std::string_view file_key = key_.key(raw);
  auto found = seen_.find(file_key);
  SeenFile* entry = found == seen_.end() ? nullptr : &found->second;
  const int64_t seen_mtime = scan_.files[file.index].modified_ns;
  switch (outcome.kind) {
    case Kind::look_again:
      return;
    case Kind::remember:
      remember(file_key, entry, seen_mtime);
      return;
    case Kind::remember_settled:
      remember(file_key, entry, file.settled->modified_ns);
      return;
    case Kind::gate_interval:
      remember(file_key, entry, file.settled->modified_ns).retry = SeenRetry::gate_interval;
      return;
    case Kind::pending:
    case Kind::unreadable: {
      const SeenRetry retry = outcome.kind == Kind::pending ? SeenRetry::capture : SeenRetry::unreadable;
      const uint8_t failures = file.retry == retry ? file.failures : 0;
      SeenFile& remembered = remember(file_key, entry, seen_mtime);
      remembered.retry = retry;
      remembered.capture_failures = static_cast<uint8_t>(failures == UINT8_MAX ? failures : failures + 1);
      remembered.retry_due_ms = internal::steady_ms(*clock_) + capture_retry_delay(remembered.capture_failures).count();
      return;
    }
  }
}

}  // namespace kelvo::watch
