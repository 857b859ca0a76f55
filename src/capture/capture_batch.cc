#include "capture/capture_batch.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/clock.h"
#include "base/worker_thread.h"
#include "capture/file_identity_relink.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_lock.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/timeline_events.h"

namespace kelvo::capture {
namespace {

// The caller's state with `group` among copied services.
AppState with_group(const AppState& state, const std::shared_ptr<GroupCommit>& group) {
  AppState out = state;
  out.services = std::make_shared<Services>(*state.services);
  out.services->provide<GroupCommit>(group);
  return out;
}

std::string file_name_of(const RecordVersionRequest& request) {
  return request.file_name.value_or(std::string(kManualBackupFileName));
}

}  // namespace

CaptureBatch::CaptureBatch(const AppState& state)
    : state_(state),
      group_(std::make_shared<GroupCommit>()),
      group_state_(with_group(state, group_)),
      archive_syncs_(group_state_),
      parts_group_(std::make_shared<GroupCommit>()),
      parts_state_(with_group(group_state_, parts_group_)),
      own_syncs_state_(with_group(state, std::make_shared<GroupCommit>())),
      session_(state.root, CaptureIndexSession::Mode::write_on_flush) {}

CaptureBatch::~CaptureBatch() {
  if (IoStatus ended = end(); !ended.ok())
    std::cerr << "[capture_batch] not flushed: " << io_error_code(ended.error()) << std::endl;
  std::lock_guard<std::mutex> hold(mutex_);
  if (!notice_.files.empty() && every_sync_done_) unsynced_captures_clear(state_);
}

IoStatus CaptureBatch::announce(const std::vector<UnsyncedCaptureFile>& files) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (group_->active() && std::all_of(files.begin(), files.end(), [&](const UnsyncedCaptureFile& file) {
        return announced_.contains({file.drive_id, history::FileKey::of(file.file_name).str()});
      }))
    return {};
  UnsyncedCaptures notice = notice_;
  if (notice.files.empty()) {
    // A notice an earlier batch could not take away (a sync failed) still answers for
    // its files: they stay in it.
    notice = unsynced_captures_load(state_).value_or(UnsyncedCaptures{});
    if (notice.files.empty()) notice.since_ms = unix_ms_from(state_.services->clock->wall_now());
    for (const UnsyncedCaptureFile& file : notice.files)
      announced_.emplace(file.drive_id, history::FileKey::of(file.file_name).str());
  }
  // The turn's first announcement names thousands of files: each is looked up once.
  std::set<std::pair<std::string, std::string>> keys;
  for (const UnsyncedCaptureFile& file : files) {
    auto key = std::make_pair(file.drive_id, history::FileKey::of(file.file_name).str());
    if (announced_.contains(key) || !keys.insert(std::move(key)).second) continue;
    notice.files.push_back(file);
  }
  if (keys.empty() && group_->active()) return {};
  if (IoStatus written = unsynced_captures_announce(state_, notice); !written.ok()) {
    // Nothing answers for unsynced writes of these files after an unclean end.
    group_->set_active(false);
    return written;
  }
  notice_ = std::move(notice);
  announced_.insert(keys.begin(), keys.end());
  group_->set_active(true);
  return {};
}

IoStatus CaptureBatch::hold_lock() {
  if (lock_) return {};
  auto lock = history::history_index_lock(state_.root);
  std::lock_guard<std::mutex> hold(mutex_);
  if (!lock.ok()) {
    held_ = false;
    hold_error_ = lock.error();
    return std::move(lock).take_failure();
  }
  lock_ = std::move(lock).value();
  // Another writer may have had the index while the lock was let go: no capture is in
  // progress (none starts while the lock is not held), and no flush is under way.
  session_.revalidate();
  held_ = true;
  hold_error_.reset();
  return {};
}

IoStatus CaptureBatch::hold() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    holding_ = true;
  }
  return hold_lock();
}

bool CaptureBatch::can_record_alongside(const RecordVersionRequest& request) {
  return request.known_orphans && request.known_orphans->empty();
}

IoResult<RecordedCheckpoint> CaptureBatch::record(const RecordVersionRequest& request) {
  if (auto refused = capture_refusal_before_locks(state_, request)) return failure(std::move(*refused));
  const std::string file_name = file_name_of(request);
  if (!can_record_alongside(request)) {
    // The relink takes the index lock itself: what the batch holds goes first.
    if (IoStatus flushed = flush_and(false); !flushed.ok()) return std::move(flushed).take_failure();
    file_identity_rename_on_capture(state_, request.drive_id, file_name, request.known_orphans.get());
  }
  if (IoStatus held = hold_lock(); !held.ok()) return std::move(held).take_failure();
  return record_under_gate(request, file_name);
}

IoResult<RecordedCheckpoint> CaptureBatch::record_alongside(const RecordVersionRequest& request) {
  if (!can_record_alongside(request)) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  if (auto refused = capture_refusal_before_locks(state_, request)) return failure(std::move(*refused));
  return record_under_gate(request, file_name_of(request));
}

IoResult<RecordedCheckpoint> CaptureBatch::record_under_gate(const RecordVersionRequest& request,
                                                             const std::string& file_name) {
  std::shared_lock<std::shared_mutex> gate(gate_);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!held_) return failure(hold_error_.value_or(IoError::with_message(IoErrorKind::other, "io_error")));
  }
  // A failed announcement leaves nothing on the disk to answer for this capture after
  // an unclean end: it syncs its own writes, and its archive sync is not held back but
  // made at once, its write noted on the archive's ledger first, as a lone capture's.
  const bool announced = announce({UnsyncedCaptureFile{request.drive_id, file_name}}).ok();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!first_at_) first_at_ = state_.services->clock->steady_now();
  }
  // The capture's commit asks for the pool roots' keys again and again: resolved once.
  const history::SharedCanonicalFolders shared_roots;
  IoResult<RecordedCheckpoint> recorded =
      record_local_version_batched(announced ? archive_syncs_.state() : own_syncs_state_, request, session_);
  std::lock_guard<std::mutex> hold(mutex_);
  ++captures_;
  return recorded;
}

bool CaptureBatch::flush_due() const {
  std::lock_guard<std::mutex> hold(mutex_);
  if (captures_ >= kCaptureBatchMaxWaiting) return true;
  // While the last flush is written, the batch grows instead of waiting for it.
  if (flusher_busy_.load()) return false;
  if (captures_ >= kCaptureBatchMaxVersions) return true;
  return first_at_ && state_.services->clock->steady_now() - *first_at_ >= kCaptureBatchMaxHold;
}

IoStatus CaptureBatch::flush() {
  bool holding = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    holding = holding_;
  }
  return flush_and(holding);
}

IoStatus CaptureBatch::end() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    holding_ = false;
  }
  return flush_and(false);
}

IoStatus CaptureBatch::wait_for_flusher() {
  if (flusher_) {
    flusher_->join();
    flusher_.reset();
  }
  return std::exchange(flusher_status_, IoStatus{});
}

IoStatus CaptureBatch::write_behind(Behind behind) {
  // The versions' contents and documents reach the disk before anything tells of them;
  // then the parts of the archive's rows, synced before the index tells of them.
  IoStatus synced = GroupCommit::sync_noted(behind.written);
  parts_group_->set_active(group_->active());
  archive_syncs_.write(parts_state_, std::move(behind.archive));
  if (IoStatus parts = parts_group_->sync(); synced.ok()) synced = std::move(parts);
  IoStatus written = std::move(behind.index_read);
  if (behind.index) {
    if (IoStatus index = session_.write(std::move(*behind.index)); written.ok()) written = std::move(index);
    history::emit_history_timeline_changed(*state_.services);
  }
  if (!synced.ok()) {
    std::lock_guard<std::mutex> hold(mutex_);
    every_sync_done_ = false;
  }
  return synced.ok() ? written : synced;
}

IoStatus CaptureBatch::flush_and(bool keep_holding) {
  // The flush under way is waited for before the gate, while the captures go on.
  IoStatus earlier = wait_for_flusher();
  // No capture is in progress while the batch is cut.
  std::unique_lock<std::shared_mutex> gate(gate_);
  if (keep_holding) {
    // The last index write is done and this one not begun: others waiting for the lock
    // have their moment, and the session then finds whether one of them wrote the
    // index (the batch's changes since are applied again to theirs).
    if (lock_) {
      lock_.release();
      std::lock_guard<std::mutex> hold(mutex_);
      held_ = false;
    }
    (void)hold_lock();
  }
  // The cut: what the captures so far wrote, the archive's syncs they held back, and
  // the index as they left it (taken only under the lock: without it, it stays for a
  // later flush).
  Behind behind{group_->take_noted(), archive_syncs_.take(), std::nullopt, IoStatus{}};
  if (lock_) {
    auto taken = session_.snapshot();
    if (taken.ok()) {
      behind.index = std::move(*taken);
    } else {
      behind.index_read = std::move(taken).take_failure();
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    captures_ = 0;
    first_at_.reset();
  }
  if (keep_holding && lock_) {
    // Written while the next captures go on; the next flush or end() waits for it.
    // Where no thread can be had, the flush writes it itself and keeps the lock.
    auto cut = std::make_shared<Behind>(std::move(behind));
    flusher_busy_.store(true);
    if (auto started = WorkerThread::start([this, cut] {
          flusher_status_ = write_behind(std::move(*cut));
          flusher_busy_.store(false);
        })) {
      flusher_.emplace(std::move(*started));
      return earlier;
    }
    flusher_busy_.store(false);
    IoStatus behind_status = write_behind(std::move(*cut));
    return earlier.ok() ? behind_status : earlier;
  }
  IoStatus behind_status = write_behind(std::move(behind));
  lock_.release();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
  }
  return earlier.ok() ? behind_status : earlier;
}

}  // namespace kelvo::capture
