/*
 * Collects functions under a lock and runs them in batches from a single GLib idle source. The
 * first post after a drain schedules the source, and later ones join the waiting batch.
 */
#include "shell/desktop/main_queue.h"

#include <glib.h>


namespace kelvo::desktop {

bool MainQueue::post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (closed_.load()) {
    lock.unlock();
    fn = nullptr;  // its captures are released outside the lock
    return false;
  }
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    auto* self = new std::shared_ptr<MainQueue>(shared_from_this());
    // The source owns a shared_ptr to the queue, so the queue outlives its owner's release until
    // the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<MainQueue>*>(data))->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }
  return true;
}

bool MainQueue::run_or_post(std::function<void()> fn) {
  // Runs ahead of anything still queued.
  if (on_main_thread() && !closed()) {
    fn();
    return true;
  }
  return post(std::move(fn));
}

void MainQueue::bind_to_this_thread() { main_thread_.store(std::this_thread::get_id()); }

bool MainQueue::on_main_thread() const { return main_thread_.load() == std::this_thread::get_id(); }

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(queue_);
    // Cleared before the batch runs, so a function that posts more work schedules a new source.
    scheduled_ = false;
  }
  for (auto& fn : batch) {
    if (closed()) break;
    fn();
    fn = nullptr;
  }
}

void MainQueue::close() {
  // Declared outside the locked block: captures are destroyed after unlocking, and their
  // destructors may call post().
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
    dropped.swap(queue_);
  }
}

bool MainQueue::closed() const { return closed_.load(); }

}  // namespace kelvo::desktop
