// The per-file locks of the history store: 64 lock stripes, one process-wide table,
// each stripe's mutex paired with the flock of its lock file
// "<data root>/.locks/history-stripe-<NN>.lock", so that the processes sharing one
// data root exclude each other too (the mutex first, then the flock).
//
// Every read-modify-write of a file's history document goes through here: the writer
// takes the file's stripe before it loads the document and keeps it until the saved
// document is on disk (recording and appending versions, deleting them, metadata and
// annotation edits, branch edits, thumbnails and hints from background jobs, upload
// state, restores, storage-pool rewrites, renames, and the write-backs of loading a
// history for use, which read the document again under the stripe). Reads that only
// look take no stripe. There is no other per-file lock for history documents.
//
// Lock order of the whole program: the application I/O lock (io_lock.h), then the
// history index lock, then a file's lock stripe, then the archive catalog lock
// (released before the next), then the archive lock; the small per-file locks
// (drive registry, projects, preferences, activity log, stable file ids, pending
// ledger, queue files) are innermost and never nested.
//
// A thread holds at most one stripe at a time and never calls an operation that takes
// a stripe while it holds one: stripes are not re-entrant, and distinct files can
// share a stripe, so a second request waits forever. The two exceptions hold several
// stripes, always taken in ascending index order and only under the history index
// lock: moving the history to another folder takes every stripe at once
// (history_lock_every_stripe, under the I/O lock too), and a file's rename takes the
// stripes of its old name, its new name and their pair (history_lock_stripes_of). A
// holder that ends abnormally
// releases its stripe through its guard like any other; a stripe never breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_lock.h"

namespace kelvo::history {

inline constexpr size_t kHistoryLockStripes = 64;

// Holds one stripe until it ends or release() is called. Move-only.
class HistoryFileLock {
 public:
  HistoryFileLock() = default;
  HistoryFileLock(HistoryFileLock&& other) noexcept;
  HistoryFileLock& operator=(HistoryFileLock&& other) noexcept;
  HistoryFileLock(const HistoryFileLock&) = delete;
  HistoryFileLock& operator=(const HistoryFileLock&) = delete;
  ~HistoryFileLock();

  // True while this guard holds its stripe.
  explicit operator bool() const { return stripe_ != kNone; }

  // Releases the stripe early; nothing happens when it is not held.
  void release();

 private:
  friend HistoryFileLock history_file_lock(const std::filesystem::path& data_root,
                                           std::string_view drive_id, std::string_view file_name);
  friend std::vector<HistoryFileLock> history_lock_every_stripe(const std::filesystem::path& data_root);
  friend HistoryFileLock history_try_file_lock(const std::filesystem::path& data_root, std::string_view drive_id,
                                               std::string_view file_name);
  static constexpr size_t kNone = SIZE_MAX;
  HistoryFileLock(size_t stripe, FileLock file);
  size_t stripe_ = kNone;
  FileLock file_;
};

// The stripe of a file: SipHash-1-3 under the zero key of the drive id's bytes, 0xFF,
// the file name's bytes, 0xFF, keeping the low six bits. Fixed across runs. Both texts
// are taken exactly as given: callers pass the same strings they pass to the path
// operations.
size_t history_lock_stripe_index(std::string_view drive_id, std::string_view file_name);

// The lock file of a stripe: "<data root>/.locks/history-stripe-<NN>.lock",
// NN the stripe's two-digit index.
std::filesystem::path history_stripe_lock_file(const std::filesystem::path& data_root, size_t stripe);

// Waits, without time-out, until the file's stripe is free in this process and in
// every other on the same data root, takes it and returns its guard. An empty
// guard (and a diagnostic line) only when the stripe's lock file cannot be locked;
// callers answer "io_error" then. The table of 64 stripes is created on the first call.
[[nodiscard]] HistoryFileLock history_file_lock(const std::filesystem::path& data_root,
                                                std::string_view drive_id, std::string_view file_name);

// As history_file_lock, without waiting: an empty guard at once when the stripe is
// held in this process or another, when this thread holds any stripe already (so it
// never tries a mutex it owns), or when the lock file cannot be locked (a diagnostic
// line). Safe to call from a thread that holds other locks of the order, because it
// never waits.
[[nodiscard]] HistoryFileLock history_try_file_lock(const std::filesystem::path& data_root,
                                                    std::string_view drive_id, std::string_view file_name);

// Holds off every writer of history documents: takes all 64 stripes, one after the
// other in index order, and returns their guards. Only a holder of the I/O lock and
// the history index lock calls it (moving the history to another folder); it is the
// one exception to "one stripe at a time", safe because no other holder of a stripe
// waits for another stripe or for those two locks. Empty (every stripe released again)
// when a lock file cannot be locked.
[[nodiscard]] std::vector<HistoryFileLock> history_lock_every_stripe(const std::filesystem::path& data_root);

// The stripes of several files of one drive, held together until the set ends.
// Move-only.
class HistoryStripeSet {
 public:
  // True when the set is held (every stripe it was asked for).
  explicit operator bool() const { return !locks_.empty(); }
  // True when the stripe of `drive_id` / `file_name` is one of the set's: a holder
  // then writes that file without asking for its stripe again.
  bool holds(std::string_view drive_id, std::string_view file_name) const;
  // The held stripe indexes, ascending, each once.
  const std::vector<size_t>& stripes() const { return stripes_; }

 private:
  friend HistoryStripeSet history_lock_stripes_of(const std::filesystem::path& data_root, std::string_view drive_id,
                                                  const std::vector<std::string>& file_names);
  std::vector<size_t> stripes_;
  std::vector<HistoryFileLock> locks_;
};

// Takes the stripes of `drive_id` with each of `file_names`: each distinct stripe
// once (two names that share a stripe never make it wait for itself), in ascending
// index order, waiting without time-out like history_file_lock. Its callers are a
// rename (under the history index lock) and the flush of deferred archive syncs (a
// batch of captures or the recent-files back-fill, holding no other stripe); two such sets never wait for each other out of order, because each
// takes its stripes in ascending order and no holder of a set waits for a lower one. Empty (every stripe released again) when a lock file cannot be locked.
[[nodiscard]] HistoryStripeSet history_lock_stripes_of(const std::filesystem::path& data_root,
                                                       std::string_view drive_id,
                                                       const std::vector<std::string>& file_names);

}  // namespace kelvo::history
