#include "history/documents/kept_views.h"

#include <pthread.h>

#include <utility>

#include "base/record_kit/record_memory.h"

namespace kelvo::history {
void HistoryViewInputs::add(const std::filesystem::path& path) {
  if (taken_at_ns == 0) taken_at_ns = kept_view_wall_clock_ns();
  inputs.push_back({path, file_stamp_at(path)});
}

bool HistoryViewInputs::changed_within(int64_t racy_ns) const {
  for (const Input& input : inputs) {
    if (!input.stamp) continue;
    if (input.stamp->mtime_ns > taken_at_ns - racy_ns || input.stamp->ctime_ns > taken_at_ns - racy_ns) return true;
  }
  return false;
}

KeptHistoryViews::~KeptHistoryViews() {
  {
    std::lock_guard lock(free_mutex_);
    ending_ = true;
  }
  free_wake_.notify_all();
  if (freer_.joinable()) freer_.join();
}

void KeptHistoryViews::free_later(std::list<Entry> dropped) {
  if (dropped.empty()) return;
  std::lock_guard lock(free_mutex_);
  to_free_.splice(to_free_.end(), dropped);
  if (!freer_.joinable()) {
    freer_ = std::thread([this] { free_dropped(); });
    (void)pthread_setname_np(freer_.native_handle(), "kept-views-free");
  }
  free_wake_.notify_all();
}

void KeptHistoryViews::free_dropped() {
  std::unique_lock lock(free_mutex_);
  for (;;) {
    free_wake_.wait(lock, [&] { return ending_ || !to_free_.empty(); });
    if (to_free_.empty()) return;  // ending, and nothing left
    std::list<Entry> batch;
    batch.swap(to_free_);
    freeing_ = true;
    lock.unlock();
    batch.clear();
    lock.lock();
    freeing_ = false;
    free_wake_.notify_all();
  }
}

void KeptHistoryViews::wait_freed() {
  std::unique_lock lock(free_mutex_);
  free_wake_.wait(lock, [&] { return to_free_.empty() && !freeing_; });
}

std::shared_ptr<const LocalHistory> KeptHistoryViews::find(const std::string& key, const HistoryViewInputs& inputs,
                                                           Dropped* later) {
  std::list<Entry> dropped;  // freed on the store's thread
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      if (it->view && it->inputs == inputs) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().view;
      }
      Entry& stale = dropped.emplace_back();
      stale.view = std::move(it->view);
      bytes_ -= it->view_bytes;
      it->view_bytes = 0;
      if (!it->sources) entries_.erase(it);
      break;
    }
  }
  if (later != nullptr) later->entries_.splice(later->entries_.end(), dropped);
  free_later(std::move(dropped));
  return nullptr;
}

std::unique_ptr<KeptViewSources> KeptHistoryViews::take_sources(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    std::unique_ptr<KeptViewSources> sources = std::move(it->sources);
    bytes_ -= it->sources_bytes;
    it->sources_bytes = 0;
    if (!it->view) entries_.erase(it);
    return sources;
  }
  return nullptr;
}

void KeptHistoryViews::keep(const std::string& key, HistoryViewInputs inputs, std::shared_ptr<const LocalHistory> view,
                            std::unique_ptr<KeptViewSources> sources, bool settled, Dropped* later) {
  if (!view || view->versions.size() < limits_.min_versions) return;
  const bool view_answers = settled && !inputs.changed_within(racy_ns());
  const size_t view_bytes = view_answers ? kit::memory_bytes(*view) : 0;
  const size_t sources_bytes = sources ? kept_view_sources_bytes(*sources) : 0;
  if (view_bytes + sources_bytes > limits_.max_bytes) {
    if (view_bytes > limits_.max_bytes || view_bytes == 0) return;
    sources.reset();  // the view alone fits
  }
  if (!view_answers && !sources) return;
  Entry entry{key, std::move(inputs), view_answers ? std::move(view) : nullptr, view_bytes, std::move(sources),
              0};
  entry.sources_bytes = entry.sources ? sources_bytes : 0;
  std::list<Entry> dropped;  // freed on the store's thread
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      bytes_ -= it->bytes();
      dropped.splice(dropped.end(), entries_, it);
      break;
    }
    bytes_ += entry.bytes();
    entries_.push_front(std::move(entry));
    while (entries_.size() > limits_.max_views || bytes_ > limits_.max_bytes) {
      bytes_ -= entries_.back().bytes();
      dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
    }
  }
  if (later != nullptr) later->entries_.splice(later->entries_.end(), dropped);
  free_later(std::move(dropped));
}

size_t KeptHistoryViews::size() const {
  std::lock_guard lock(mutex_);
  size_t views = 0;
  for (const Entry& entry : entries_) views += entry.view ? 1 : 0;
  return views;
}

size_t KeptHistoryViews::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

void KeptHistoryViews::clear() {
  std::list<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    bytes_ = 0;
  }
  // Freed here, and whatever the store's thread still holds before this returns: the
  // caller gives the freed memory back to the system next.
  dropped.clear();
  wait_freed();
}

void install_kept_history_views(Services& services) {
  services.provide<KeptHistoryViews>(std::make_shared<KeptHistoryViews>());
}

}  // namespace kelvo::history
