// The history index as one capture, or a batch of captures, sees it: read once, when
// the first capture needs it, and written after each capture (one capture on its own)
// or once a flush for the whole batch (capture_batch.h). Used under the history index
// lock its owner holds. The captures of a batch recorded alongside each other share
// it: each reads the index only while it holds mutex() (a leaf), and changes it through
// change(), which takes that mutex itself.
//
// The session keeps the index across flushes and across the owner's letting the lock
// go and taking it again: it knows the index file by the stamp it had when the session
// read or wrote it, and keeps the captures' changes made since the last successful
// write. When the file is found to be another's (revalidate(), while the lock is held
// again), or a write failed, the index is read again and those changes applied to it
// once more, so that neither the other writer's changes nor the captures' are lost. A
// batch's index may be written on another thread (snapshot() under the owner's
// quiescence, write() there) while the next captures change the session: the session
// takes the file its own write left as its own.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "history/index/history_index_file.h"

namespace kelvo::capture {

// A note of one file's write held past that write's own sync: taken at construction
// (the installed archive's before_history_writes of the file) and given back by
// release() or the destructor (history_writes_not_made, as a sync gives a note back).
// A capture whose index write comes after its commit's archive sync (a lone save, a
// batch's capture whose notice of unsynced captures could not be written) holds one
// from before its commit until a write of the index holds its change: should the
// process end between the two, the archive's pending ledger still names the file, and
// whatever replays the ledger first (the next start, an archive read of any process)
// gives the index the file's versions before the note leaves
// (index_saves_left_noted_locked). Nothing is held without an installed archive
// that notes writes (a held-back sync's writer answers for its files itself). The
// state must outlive the note.
class HeldWriteNote {
 public:
  HeldWriteNote(const AppState& state, std::string_view drive_id, std::string_view file_name);
  HeldWriteNote(const HeldWriteNote&) = delete;
  HeldWriteNote& operator=(const HeldWriteNote&) = delete;
  ~HeldWriteNote() { release(); }
  void release();

 private:
  const AppState* state_ = nullptr;  // none: nothing held
  std::pair<std::string, std::string> file_;
};

// One capture's change of the index: the versions retention dropped leave it, the new
// version's item joins it, and the safety status becomes the capture's. `note`, when
// the capture's save holds one, is given back once a write of the index holds the
// change (or the session ends).
struct CaptureIndexChange {
  std::string drive_id;
  std::string file_name;
  std::vector<std::string> dropped_ids;
  history::RecentFileItem item;
  history::SafetyStatus safety;
  std::shared_ptr<HeldWriteNote> note;
};

class CaptureIndexSession {
 public:
  enum class Mode {
    write_each,      // each capture writes the index and emits the timeline event
    write_on_flush,  // the owner's flush writes it once and emits once
  };
  CaptureIndexSession(std::filesystem::path data_root, Mode mode) : data_root_(std::move(data_root)), mode_(mode) {}

  // The index, read now when it was not yet (a missing index starts as the default at
  // `now_ms`), with every change not yet written applied to it; the load's error
  // otherwise. Called with mutex() held; the pointer stays valid until the owner's next
  // revalidate() (captures are never in progress then).
  IoResult<history::HistoryIndex*> index(uint64_t now_ms);
  // A capture's change, applied to the index (read first when it was not) and kept
  // until a write holds it: written now (write_each, its error returned), or kept for
  // the flush. The recent items are put newest first as the index is written. Takes
  // mutex() itself.
  IoStatus change(CaptureIndexChange change);
  // Held by a capture while it reads the index.
  std::mutex& mutex() { return mutex_; }
  // Whether each capture emits "history:timeline-changed" itself.
  bool emits_each() const { return mode_ == Mode::write_each; }

  // The index to write, as it is now, and how far the changes it holds go.
  struct Snapshot {
    history::HistoryIndex index;
    uint64_t through = 0;
  };
  // The index with every change so far, recent items newest first; none when nothing
  // changed since the last snapshot; the read's error when the index had to be read
  // again and could not be (the changes then stay for the next one). Called while no
  // capture is in progress.
  IoResult<std::optional<Snapshot>> snapshot();
  // Writes `snapshot` as the index file, from any thread, under the lock the owner
  // holds; the file it leaves is then the session's own, and the changes it holds are
  // no longer kept (on failure they stay, for the next write, and the index is read
  // again at the next revalidate()). The write's error.
  IoStatus write(Snapshot snapshot);
  // snapshot() and write() now.
  IoStatus flush();
  // After the owner took the lock again (while no capture is in progress and no write
  // is under way): the index is forgotten when its file is no longer the one the
  // session read or wrote, or a write failed, to be read again, with the changes not
  // yet written applied once more.
  void revalidate();

 private:
  // The index file's stamp now; none when it cannot be examined.
  std::optional<FileStamp> file_stamp() const;
  // index() under mutex_.
  IoResult<history::HistoryIndex*> loaded(uint64_t now_ms);

  std::filesystem::path data_root_;
  Mode mode_;
  mutable std::mutex mutex_;
  std::optional<history::HistoryIndex> index_;
  // The index file's stamp as the session read it or last wrote it (none: no file).
  std::optional<FileStamp> known_;
  // The changes not yet in the file, in order, each with its number.
  std::deque<std::pair<uint64_t, CaptureIndexChange>> unwritten_;
  uint64_t next_change_ = 1;
  bool dirty_ = false;         // a change since the last snapshot (or a failed write)
  bool read_again_ = false;    // a write failed: the index is read again at revalidate()
  uint64_t last_now_ms_ = 0;   // the time a missing index starts at
};

}  // namespace kelvo::capture
