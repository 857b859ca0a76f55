#include "capture/capture_batch.h"

#include <iostream>
#include <utility>

#include "capture/file_identity_relink.h"
#include "history/index/history_index_lock.h"
#include "history/versions/timeline_events.h"

namespace kelvo::capture {

CaptureBatch::CaptureBatch(const AppState& state)
    : state_(state), archive_syncs_(state), session_(state.root, CaptureIndexSession::Mode::write_on_flush) {}

CaptureBatch::~CaptureBatch() {
  if (IoStatus flushed = flush(); !flushed.ok())
    std::cerr << "[capture_batch] history index not written: " << io_error_code(flushed.error()) << std::endl;
}

IoStatus CaptureBatch::hold_lock() {
  if (lock_) return {};
  auto lock = history::history_index_lock(state_.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  lock_ = std::move(lock).value();
  return {};
}

IoResult<RecordedCheckpoint> CaptureBatch::record(const RecordVersionRequest& request) {
  if (auto refused = capture_refusal_before_locks(state_, request)) return failure(std::move(*refused));
  if (!request.known_orphans || !request.known_orphans->empty()) {
    // The relink takes the index lock itself: what the batch holds goes first.
    if (IoStatus flushed = flush(); !flushed.ok()) return std::move(flushed).take_failure();
    file_identity_rename_on_capture(state_, request.drive_id,
                                    request.file_name.value_or(std::string(kManualBackupFileName)),
                                    request.known_orphans.get());
  }
  if (IoStatus held = hold_lock(); !held.ok()) return std::move(held).take_failure();
  if (!first_at_) first_at_ = state_.services->clock->steady_now();
  IoResult<RecordedCheckpoint> recorded = record_local_version_batched(archive_syncs_.state(), request, session_);
  ++captures_;
  return recorded;
}

bool CaptureBatch::flush_due() const {
  if (captures_ >= kCaptureBatchMaxVersions) return true;
  return first_at_ && state_.services->clock->steady_now() - *first_at_ >= kCaptureBatchMaxHold;
}

IoStatus CaptureBatch::flush() {
  // The archive first, while the index lock still keeps every capture out.
  archive_syncs_.flush();
  const bool changed = session_.dirty();
  IoStatus written = session_.flush();
  lock_.release();
  captures_ = 0;
  first_at_.reset();
  if (changed) history::emit_history_timeline_changed(*state_.services);
  return written;
}

}  // namespace kelvo::capture
