// IoLock: the process-wide lock that command bodies, the host bridge and background
// workers hold around their reads and writes of the core's files.
//
// It can break: when a holder ends abnormally (an exception unwinds through its
// guard), the lock is marked broken for the rest of the process. From then on every
// taker gets an empty guard, with the lock already released, and fails with
// "io_error" without touching a file.
//
// Lock order of the whole program: this I/O lock first, then the history index
// lock, then a file's lock stripe, then the archive catalog lock (released before
// the next), then the archive lock. The small per-file mutexes (preferences,
// activity log, pending ledger, queue files) are innermost and never nested.
//
//   auto guard = state.io_lock->lock();
//   if (!guard) return failure("io_error");
//   ... file work ...
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace kelvo {

class IoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(other.lock_), exceptions_at_entry_(other.exceptions_at_entry_) {
      other.lock_ = nullptr;
    }
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = other.lock_;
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
      lock_->mutex_.unlock();
      lock_ = nullptr;
    }

   private:
    friend class IoLock;
    explicit Guard(IoLock* lock) : lock_(lock), exceptions_at_entry_(std::uncaught_exceptions()) {}
    IoLock* lock_ = nullptr;
    int exceptions_at_entry_ = 0;
  };

  // Waits for the lock. An empty guard when the lock is broken.
  Guard lock() {
    mutex_.lock();
    return checked();
  }

  // Takes the lock only when it is free. An empty guard when another holder has it
  // or when it is broken.
  Guard try_lock() {
    if (!mutex_.try_lock()) return Guard();
    return checked();
  }

  bool broken() const { return broken_.load(); }
  // Marks the lock broken, as an abnormal end of a holder does.
  void mark_broken() { broken_.store(true); }

 private:
  Guard checked() {
    if (broken_.load()) {
      mutex_.unlock();
      return Guard();
    }
    return Guard(this);
  }

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace kelvo
