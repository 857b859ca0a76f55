// Runs each task on a thread of its own, as a detached std::thread would, but takes a
// thread left idle by an earlier task before it starts a new one: a run of many short
// calls starts few threads (each start costs a traced child two stops).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::testing {

class ReusedThreads {
 public:
  // Starts `task` at once on an idle thread or a new one; never waits for a task to end.
  // The threads outlive this object (they wait for tasks until the process ends).
  void run(std::function<void()> task) { run_on(shared_, std::move(task)); }

  // `run` as a function object, for the task spawners of the command environment.
  std::function<void(std::function<void()>)> spawner() const {
    return [shared = shared_](std::function<void()> task) { run_on(shared, std::move(task)); };
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    size_t waiting = 0;  // threads blocked waiting for a task
  };
  static void run_on(const std::shared_ptr<Shared>& shared, std::function<void()> task) {
    std::unique_lock lock(shared->mutex);
    shared->queue.push_back(std::move(task));
    if (shared->waiting >= shared->queue.size()) {  // a waiting thread for each queued task
      shared->wake.notify_one();
      return;
    }
    lock.unlock();
    std::thread([shared] { work(*shared); }).detach();
  }

  static void work(Shared& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
      while (s.queue.empty()) {
        ++s.waiting;
        s.wake.wait(lock);
        --s.waiting;
      }
      std::function<void()> task = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it held goes before the thread waits again
      lock.lock();
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace kelvo::testing
