// The local watcher's capture workers: a few threads that prepare one drive turn's
// captures (the gate, the read of the settled file, its checks) and record those the
// turn's batch can record alongside each other (capture/capture_batch.h: one hold of
// the history index lock, which the caller's thread keeps for them), each job on one
// file (a turn hands every file once, so two workers are never on one file; other
// processes are kept off it by the file's stripe), while the caller's thread takes the
// prepared ones in their order (and records the rest itself).
//
// Jobs start in the order of their numbers, so the turn's order (changed files with a
// history first, then new ones, oldest first) is the order files are read and
// recorded. At most `ahead` jobs are prepared beyond the last one recorded, which
// bounds the memory the read files hold. A run ends when every job has been recorded,
// or earlier when `keep_going` says no before a job starts: the jobs not started are
// the caller's to hand over again. With one worker the jobs run on the caller's thread,
// each prepared and recorded before the next (the watcher tests' deterministic form).
//
// Locks: the pool's own mutex is a leaf, held only to hand out job numbers and to
// count prepared and recorded ones; no job runs under it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvo::watch {

// The workers a watcher uses when its options name none: half the processors, at least
// two and at most four.
size_t default_capture_workers();

class CapturePool {
 public:
  // `workers` threads (none for 1 or 0: the caller's thread runs the jobs).
  explicit CapturePool(size_t workers);
  ~CapturePool();
  CapturePool(const CapturePool&) = delete;
  CapturePool& operator=(const CapturePool&) = delete;

  size_t workers() const { return workers_ == 0 ? 1 : workers_; }

  // Runs prepare(0) ... prepare(count - 1) on the workers, starting them in that order
  // and at most `ahead` (at least 1) past the last one consumed, and consume(n) on the
  // caller's thread for each prepared n, in order. Before each start `keep_going()` is
  // asked (on the thread that would run the job; from several threads at once; a yes
  // may also go to a worker that then finds nothing to start); once it answers false
  // no further job starts. Returns the number of jobs started, once
  // every one of them has been prepared and consumed: 0 ... n-1 ran, n ... count-1 did
  // not. `before_wait` (may be empty) runs on the caller's thread whenever it is about
  // to wait for a job still being prepared (with one worker: before each job), where
  // the caller lets go of what it should not hold while it waits. Not re-entrant; one
  // run at a time.
  size_t run(size_t count, size_t ahead, const std::function<void(size_t)>& prepare,
             const std::function<void(size_t)>& consume, const std::function<bool()>& keep_going,
             const std::function<void()>& before_wait = {});

 private:
  void work();
  bool can_start() const;

  size_t workers_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable prepared_;
  bool quit_ = false;
  // The run in progress.
  size_t count_ = 0;
  size_t ahead_ = 1;
  size_t next_ = 0;      // the next job number to hand out
  size_t consumed_ = 0;  // jobs consumed so far
  size_t asking_ = 0;    // workers asking keep_going or preparing
  bool halted_ = false;
  std::vector<char> done_;  // per job: prepared
  const std::function<void(size_t)>* prepare_ = nullptr;
  const std::function<bool()>* keep_going_ = nullptr;
};

}  // namespace kelvo::watch
