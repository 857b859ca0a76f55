// IoLock: the lock that command bodies, the host bridge and background workers hold
// around their reads and writes of the core's files.
//
// Built for a data root (make_app_state), it pairs its in-process mutex with the
// flock of the data root's lock file ".locks/io.lock", so that the processes sharing
// one data root (the desktop program, a maintenance run, kelvo-invoke) exclude each
// other too: the mutex is taken first, then the flock, and both are held until the
// guard ends. Without a lock file (a default-built lock) it guards this process only.
//
// It can break: when a holder ends abnormally (an exception unwinds through its
// guard), the lock is marked broken for the rest of the process. From then on every
// taker gets an empty guard, with the lock already released, and fails with
// "io_error" without touching a file.
//
// Lock order of the whole program, in every process alike: this I/O lock first, then
// the history index lock, then a file's lock stripe, then the archive catalog lock
// (released before the next), then the archive lock. The small per-file locks (drive
// registry, projects, preferences, activity log, stable file ids, pending ledger,
// queue files) are innermost and never nested. Each of these locks is an in-process
// mutex paired with a flock on a lock file of its own (base/file_lock.h), always
// taken mutex first; a lock file is never taken twice in one process.
//
//   auto guard = state.io_lock->lock();
//   if (!guard) return failure("io_error");
//   ... file work ...
#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/file_lock.h"

namespace kelvo {

class IoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(other.lock_),
          file_(std::move(other.file_)),
          exceptions_at_entry_(other.exceptions_at_entry_) {
      other.lock_ = nullptr;
    }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = other.lock_;
        file_ = std::move(other.file_);
        exceptions_at_entry_ = other.exceptions_at_entry_;
        other.lock_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // True while the lock is held through this guard.
    explicit operator bool() const { return lock_ != nullptr; }

    // Releases early (a guard releases on destruction otherwise).
    void release() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) lock_->broken_.store(true);
      file_.release();
      lock_->mutex_.unlock();
      lock_ = nullptr;
    }

   private:
    friend class IoLock;
    Guard(IoLock* lock, FileLock file)
        : lock_(lock), file_(std::move(file)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    IoLock* lock_ = nullptr;
    FileLock file_;
    int exceptions_at_entry_ = 0;
  };

  // A lock of this process only.
  IoLock() = default;
  // A lock shared with every process that uses the same `lock_file`.
  explicit IoLock(std::filesystem::path lock_file) : lock_file_(std::move(lock_file)) {}

  // Waits for the lock (in this process, then across processes). An empty guard when
  // the lock is broken or its lock file cannot be locked.
  Guard lock() {
    mutex_.lock();
    return checked(/*wait=*/true);
  }

  // Takes the lock only when it is free. An empty guard when another holder (of this
  // or another process) has it, when it is broken, or when its file cannot be locked.
  Guard try_lock() {
    if (!mutex_.try_lock()) return Guard();
    return checked(/*wait=*/false);
  }

  // The lock file; empty for a lock of this process only.
  const std::filesystem::path& lock_file() const { return lock_file_; }

  bool broken() const { return broken_.load(); }
  // Marks the lock broken, as an abnormal end of a holder does.
  void mark_broken() { broken_.store(true); }

 private:
  // With the mutex held: the guard, after the flock when there is a lock file.
  Guard checked(bool wait) {
    if (broken_.load()) {
      mutex_.unlock();
      return Guard();
    }
    if (lock_file_.empty()) return Guard(this, FileLock());
    auto file = wait ? FileLock::acquire(lock_file_) : FileLock::try_acquire(lock_file_);
    if (!file.ok() || !*file) {
      if (!file.ok()) {
        std::fprintf(stderr, "[io-lock] cannot lock %s: %s\n", lock_file_.c_str(),
                     file.error().message.c_str());
      }
      mutex_.unlock();
      return Guard();
    }
    return Guard(this, std::move(file).value());
  }

  const std::filesystem::path lock_file_;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace kelvo
