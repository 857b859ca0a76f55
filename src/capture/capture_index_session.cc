#include "capture/capture_index_session.h"

#include <algorithm>
#include <span>
#include <utility>

#include "core/data_paths.h"
#include "history/hooks/archive_hooks.h"
#include "history/index/recent_item_upkeep.h"
#include "history/records/history_index.h"

namespace kelvo::capture {
namespace {

// `change` applied to `index`. Applied again after a read (`again`), it first takes
// out an item of its version already there, so a write that reached the file although
// it reported a failure gives no second item.
void apply(history::HistoryIndex& index, const CaptureIndexChange& change, bool again) {
  // The versions retention dropped leave the index with the document: an item left
  // behind would be filled back into the document, without content, as soon as a
  // deletion made room, and a deletion meanwhile would not find it.
  for (const std::string& dropped : change.dropped_ids) {
    if (dropped != change.item.id)
      (void)history::recent_items_take_version(index, change.drive_id, change.file_name, dropped);
  }
  if (again) (void)history::recent_items_take_version(index, change.drive_id, change.file_name, change.item.id);
  index.recent.push_back(change.item);
  index.safety = change.safety;
}

}  // namespace

std::optional<FileStamp> CaptureIndexSession::file_stamp() const {
  auto path = resolve_data_path(data_root_, history::kHistoryIndexRel);
  if (!path.ok()) return std::nullopt;
  return file_stamp_at(*path);
}

IoResult<history::HistoryIndex*> CaptureIndexSession::loaded(uint64_t now_ms) {
  last_now_ms_ = now_ms;
  if (!index_) {
    // The stamp before the read: a file replaced meanwhile is only read once more.
    std::optional<FileStamp> stamp = file_stamp();
    auto read = history::history_index_load(data_root_);
    if (read.ok()) {
      index_.emplace(std::move(read).value());
    } else if (read.error().kind == IoErrorKind::not_found) {
      index_.emplace(history::history_index_default(now_ms));
      stamp.reset();
    } else {
      return std::move(read).take_failure();
    }
    known_ = stamp;
    for (const auto& [number, change] : unwritten_) apply(*index_, change, true);
  }
  return &*index_;
}

HeldWriteNote::HeldWriteNote(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto* archive = state.services->find<history::TimelineArchiveHooks>();
  if (archive == nullptr) return;
  file_ = {std::string(drive_id), std::string(file_name)};
  if (archive->before_history_writes(state, std::span(&file_, 1)).front()) state_ = &state;
}

void HeldWriteNote::release() {
  const AppState* state = std::exchange(state_, nullptr);
  if (state == nullptr) return;
  if (auto* archive = state->services->find<history::TimelineArchiveHooks>())
    archive->history_writes_not_made(*state, std::span(&file_, 1));
}

IoResult<history::HistoryIndex*> CaptureIndexSession::index(uint64_t now_ms) { return loaded(now_ms); }

IoStatus CaptureIndexSession::change(CaptureIndexChange change) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto index = loaded(last_now_ms_);
    if (!index.ok()) return std::move(index).take_failure();
    apply(**index, change, false);
    unwritten_.emplace_back(next_change_++, std::move(change));
    dirty_ = true;
  }
  return mode_ == Mode::write_each ? flush() : IoStatus{};
}

IoResult<std::optional<CaptureIndexSession::Snapshot>> CaptureIndexSession::snapshot() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!dirty_) return std::optional<Snapshot>{};
  // Stays dirty on failure: the next snapshot tries again.
  if (auto index = loaded(last_now_ms_); !index.ok()) return std::move(index).take_failure();
  // The recent items newest first (stable: of one time, the one added first leads).
  // The items added since the last snapshot follow the list it left newest first: only
  // those are sorted and then merged in, which orders them as a stable sort of all.
  const auto newer = [](const history::RecentFileItem& a, const history::RecentFileItem& b) {
    return a.timestamp_ms > b.timestamp_ms;
  };
  std::vector<history::RecentFileItem>& recent = index_->recent;
  const auto sorted_end = std::is_sorted_until(recent.begin(), recent.end(), newer);
  std::stable_sort(sorted_end, recent.end(), newer);
  std::inplace_merge(recent.begin(), sorted_end, recent.end(), newer);
  Snapshot out{*index_, next_change_ - 1};
  dirty_ = false;
  // The kept index as the next load of the written one gives it: the loader's limits
  // (the newest 5000 items).
  history::history_index_normalize(*index_);
  return std::optional<Snapshot>(std::move(out));
}

IoStatus CaptureIndexSession::write(Snapshot snapshot) {
  IoStatus written = history::history_index_json_write(data_root_, snapshot.index);
  std::optional<FileStamp> stamp = written.ok() ? file_stamp() : std::nullopt;
  // The notes of the changes written are given back once the mutex (a leaf) is let go.
  std::vector<std::shared_ptr<HeldWriteNote>> notes;
  std::lock_guard<std::mutex> hold(mutex_);
  if (written.ok()) {
    while (!unwritten_.empty() && unwritten_.front().first <= snapshot.through) {
      if (unwritten_.front().second.note) notes.push_back(std::move(unwritten_.front().second.note));
      unwritten_.pop_front();
    }
    known_ = stamp;
    if (!stamp) read_again_ = true;  // written, but not known by its stamp
  } else {
    // What it held stays to be written, onto the index as the file has it then.
    read_again_ = true;
    dirty_ = true;
  }
  return written;
}

IoStatus CaptureIndexSession::flush() {
  auto taken = snapshot();
  if (!taken.ok()) return std::move(taken).take_failure();
  if (!*taken) return {};
  return write(std::move(**taken));
}

void CaptureIndexSession::revalidate() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (index_ && (read_again_ || file_stamp() != known_)) index_.reset();
  read_again_ = false;
}

}  // namespace kelvo::capture
