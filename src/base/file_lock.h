// Advisory file locks between processes: an exclusive flock on a lock file.
//
// Several processes open one data root (the desktop program, a maintenance run,
// kelvo-invoke, the provider program); a file that two of them can write is guarded
// by a lock file of its own, which all its readers and writers take (the data root's
// lock files are named in core/data_locks.h).
//
// A flock belongs to the open file description: two descriptors of one process
// exclude each other like two processes. So a lock file is only ever taken under the
// in-process mutex that pairs with it (ProcessFileLock): the mutex first, then the
// flock, and never the same lock file twice in one thread.
#pragma once

#include <filesystem>
#include <mutex>

#include "base/io_error.h"

namespace kelvo {

// Holds an exclusive flock on one lock file while it lives. Move-only.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // True while the lock is held through this object.
  explicit operator bool() const { return fd_ >= 0; }

  // Releases early (closing the lock file); nothing happens when not held.
  void release();

  // Opens `lock_file` (created with mode 0600 when missing, its folder too; a final
  // link is never followed) and waits for its exclusive lock. Interrupted waits are
  // retried. Fails with the open's or the lock's error.
  static IoResult<FileLock> acquire(const std::filesystem::path& lock_file);

  // As acquire, without waiting: an empty FileLock when another holder has it.
  static IoResult<FileLock> try_acquire(const std::filesystem::path& lock_file);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An in-process mutex paired with the flock of a lock file, taken in that order.
// Move-only; releases both (the flock first) when it ends.
class ProcessFileLock {
 public:
  ProcessFileLock() = default;
  ProcessFileLock(ProcessFileLock&&) noexcept = default;
  ProcessFileLock& operator=(ProcessFileLock&& other) noexcept;
  ~ProcessFileLock() { release(); }

  explicit operator bool() const { return bool(file_); }
  void release();

  // Waits for `mutex`, then for the flock of `lock_file`. On failure the mutex is
  // released again and the lock file's error returned.
  static IoResult<ProcessFileLock> acquire(std::mutex& mutex, const std::filesystem::path& lock_file);

  // As acquire, without waiting for either: an empty ProcessFileLock (neither held)
  // when another thread holds `mutex` or another holder has the flock.
  static IoResult<ProcessFileLock> try_acquire(std::mutex& mutex, const std::filesystem::path& lock_file);

 private:
  std::unique_lock<std::mutex> mutex_;
  FileLock file_;
};

}  // namespace kelvo
