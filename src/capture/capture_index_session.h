// The history index as one capture, or a batch of captures, sees it: read once, when
// the first capture needs it, and written after each capture (one capture on its own)
// or once for the whole batch (capture_batch.h). Used under the history index lock its
// owner holds. The captures of a batch recorded alongside each other share it: each
// reads and changes the index only while it holds mutex() (a leaf), and the owner
// flushes while no capture is in progress.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/file_stamp.h"
#include "base/io_error.h"
#include "history/index/history_index_file.h"

namespace kelvo::capture {

class CaptureIndexSession {
 public:
  enum class Mode {
    write_each,      // each capture writes the index and emits the timeline event
    write_on_flush,  // the owner's flush writes it once and emits once
  };
  CaptureIndexSession(std::filesystem::path data_root, Mode mode) : data_root_(std::move(data_root)), mode_(mode) {}

  // The index, read now when it was not yet (a missing index starts as the default at
  // `now_ms`); the load's error otherwise.
  IoResult<history::HistoryIndex*> index(uint64_t now_ms);
  // A capture changed the index (a recent item pushed at its end): written now
  // (write_each, its error returned), or kept for the flush. The recent items are put
  // newest first as the index is written.
  IoStatus changed();
  // Held by a capture while it reads or changes the index.
  std::mutex& mutex() { return mutex_; }
  // Whether each capture emits "history:timeline-changed" itself.
  bool emits_each() const { return mode_ == Mode::write_each; }
  // Whether a change waits for the flush.
  bool dirty() const { return dirty_; }
  // Writes the index when a capture changed it since the last write. The index as
  // written stays for the next capture while the file is still the one written (its
  // stamp looked at again then, under the lock), so that a burst of captures parses
  // the index once, not once a flush; an index read and not changed, or one whose
  // write failed, is forgotten (the next capture reads it again).
  IoStatus flush();

 private:
  // The index file's stamp now; none when it cannot be examined.
  std::optional<FileStamp> file_stamp() const;

  std::filesystem::path data_root_;
  Mode mode_;
  std::mutex mutex_;
  std::optional<history::HistoryIndex> index_;
  bool dirty_ = false;
  // The stamp of the index file as the last flush wrote it, while index_ is that
  // written index unchanged (captures that only read it, duplicates, keep it so).
  std::optional<FileStamp> written_;
};

}  // namespace kelvo::capture
