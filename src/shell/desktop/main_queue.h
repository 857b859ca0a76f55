// MainQueue: work posted from any thread to the main thread (the one running GLib's
// default main context), run in order of posting from an idle source of that context.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::desktop {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Queues `fn`; false (and `fn` dropped) once the queue is closed.
  bool post(std::function<void()> fn);
  // Runs `fn` at once when called on the main thread while the queue is open,
  // otherwise posts it. False when it was dropped.
  bool run_or_post(std::function<void()> fn);

  // The calling thread becomes the main thread (run() calls this first).
  void bind_to_this_thread();
  bool on_main_thread() const;

  // Drops what is queued and refuses everything posted later (run() has ended).
  void close();
  bool closed() const;

 private:
  void drain();

  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<std::thread::id> main_thread_{};
};

}  // namespace kelvo::desktop
