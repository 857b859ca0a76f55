// Threads for the background work of one operation (hashing pieces, sending chunks):
// each made with a small stack of its own, and none at all, without an exception,
// when the system gives no thread, so that the caller does the work itself instead.
//
// A thread of std::thread reserves 8 MiB of stack (the process's default), all of
// which counts against an address-space limit (RLIMIT_AS) whether it is used or not;
// the work these threads do needs a small part of it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace kelvo {

// The stack of a worker thread: room for hashing, file reads and an HTTP exchange
// (curl with TLS) with a wide margin.
inline constexpr size_t kWorkerThreadStackBytes = size_t{1} << 20;

class WorkerThread {
 public:
  // A new thread running `work` (which must not throw) with a stack of `stack_bytes`;
  // none when no thread can be made (a thread, process or address-space limit), and
  // `work` is then not run.
  static std::optional<WorkerThread> start(std::function<void()> work,
                                           size_t stack_bytes = kWorkerThreadStackBytes);

  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins the thread when it has not been joined.
  ~WorkerThread();

  // Waits for the thread's work to end.
  void join();

 private:
  explicit WorkerThread(pthread_t thread) : thread_(thread), joinable_(true) {}
  pthread_t thread_{};
  bool joinable_ = false;
};

}  // namespace kelvo
