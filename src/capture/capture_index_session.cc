#include "capture/capture_index_session.h"

#include <algorithm>
#include <utility>

#include "core/data_paths.h"
#include "history/records/history_index.h"

namespace kelvo::capture {

std::optional<FileStamp> CaptureIndexSession::file_stamp() const {
  auto path = resolve_data_path(data_root_, history::kHistoryIndexRel);
  if (!path.ok()) return std::nullopt;
  return file_stamp_at(*path);
}

IoResult<history::HistoryIndex*> CaptureIndexSession::index(uint64_t now_ms) {
  if (written_ && file_stamp() != written_) {
    // Kept from the last flush, and the file is no longer the one it wrote: read again.
    index_.reset();
    written_.reset();
  }
  if (!index_) {
    auto loaded = history::history_index_load(data_root_);
    if (loaded.ok()) {
      index_.emplace(std::move(loaded).value());
    } else if (loaded.error().kind == IoErrorKind::not_found) {
      index_.emplace(history::history_index_default(now_ms));
    } else {
      return std::move(loaded).take_failure();
    }
  }
  return &*index_;
}

IoStatus CaptureIndexSession::changed() {
  dirty_ = true;
  written_.reset();  // no longer the index as written
  return mode_ == Mode::write_each ? flush() : IoStatus{};
}

IoStatus CaptureIndexSession::flush() {
  if (!dirty_ || !index_) {
    if (!written_) index_.reset();
    return {};
  }
  // The recent items newest first (stable: of one time, the one added first leads).
  std::stable_sort(index_->recent.begin(), index_->recent.end(),
                   [](const history::RecentFileItem& a, const history::RecentFileItem& b) {
                     return a.timestamp_ms > b.timestamp_ms;
                   });
  IoStatus written = history::history_index_json_write(data_root_, *index_);
  dirty_ = false;
  if (written.ok()) written_ = file_stamp();
  if (written_) {
    // As the next load would give it: the loader's limits (the newest 5000 items).
    history::history_index_normalize(*index_);
  } else {
    index_.reset();
  }
  return written;
}

}  // namespace kelvo::capture
