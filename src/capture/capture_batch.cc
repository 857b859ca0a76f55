#include "capture/capture_batch.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "base/clock.h"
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
  std::vector<std::pair<std::string, std::string>> keys;
  for (const UnsyncedCaptureFile& file : files) {
    auto key = std::make_pair(file.drive_id, history::FileKey::of(file.file_name).str());
    if (announced_.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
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
  // A failed announcement leaves this capture syncing its own writes.
  (void)announce({UnsyncedCaptureFile{request.drive_id, file_name}});
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!first_at_) first_at_ = state_.services->clock->steady_now();
  }
  // The capture's commit asks for the pool roots' keys again and again: resolved once.
  const history::SharedCanonicalFolders shared_roots;
  IoResult<RecordedCheckpoint> recorded = record_local_version_batched(archive_syncs_.state(), request, session_);
  std::lock_guard<std::mutex> hold(mutex_);
  ++captures_;
  return recorded;
}

bool CaptureBatch::flush_due() const {
  std::lock_guard<std::mutex> hold(mutex_);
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

IoStatus CaptureBatch::flush_and(bool keep_holding) {
  // No capture is in progress while the batch is flushed.
  std::unique_lock<std::shared_mutex> gate(gate_);
  // The versions' contents and documents reach the disk before anything tells of them;
  // the archive next, while the index lock still keeps every capture out.
  IoStatus synced = group_->sync();
  archive_syncs_.flush();
  if (IoStatus parts = group_->sync(); synced.ok()) synced = std::move(parts);
  const bool changed = session_.dirty();
  IoStatus written = session_.flush();
  lock_.release();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!synced.ok()) every_sync_done_ = false;
    held_ = false;
    captures_ = 0;
    first_at_.reset();
  }
  if (changed) history::emit_history_timeline_changed(*state_.services);
  // Others waiting for the lock had their moment; the owner takes it again.
  if (keep_holding) (void)hold_lock();
  return synced.ok() ? written : synced;
}

}  // namespace kelvo::capture
