/*
 * Runs a callable on a POSIX thread with a chosen stack size. The callable travels on the heap,
 * because pthread_create passes a single pointer.
 */
#include "base/worker_thread.h"

#include <memory>
#include <new>

namespace kelvo {

namespace {

void* run_work(void* arg) {
  // The new thread takes ownership here and frees the callable when the work returns.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

std::optional<WorkerThread> WorkerThread::start(std::function<void()> work, size_t stack_bytes) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(work));
  if (owned == nullptr) return std::nullopt;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete owned;
    return std::nullopt;
  }
  pthread_t thread;
  const bool created =
      pthread_attr_setstacksize(&attr, stack_bytes) == 0 && pthread_create(&thread, &attr, run_work, owned) == 0;
  pthread_attr_destroy(&attr);
  if (!created) {
    // No thread took the callable over, so it is still owned here.
    delete owned;
    return std::nullopt;
  }
  return WorkerThread(thread);
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept : thread_(other.thread_), joinable_(other.joinable_) {
  // Only one object may join a thread, so the source gives that duty up.
  other.joinable_ = false;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  joinable_ = false;
}

}  // namespace kelvo
