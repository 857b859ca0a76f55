#include "history/documents/kept_views.h"

#include <time.h>

#include <utility>

#include "base/record_kit/record_memory.h"

namespace kelvo::history {
namespace {

int64_t wall_clock_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

void HistoryViewInputs::add(const std::filesystem::path& path) {
  if (taken_at_ns == 0) taken_at_ns = wall_clock_ns();
  inputs.push_back({path, file_stamp_at(path)});
}

bool HistoryViewInputs::changed_within(int64_t racy_ns) const {
  for (const Input& input : inputs) {
    if (!input.stamp) continue;
    if (input.stamp->mtime_ns > taken_at_ns - racy_ns || input.stamp->ctime_ns > taken_at_ns - racy_ns) return true;
  }
  return false;
}

std::shared_ptr<const LocalHistory> KeptHistoryViews::find(const std::string& key, const HistoryViewInputs& inputs) {
  std::shared_ptr<const LocalHistory> stale;  // freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (it->inputs == inputs) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().view;
    }
    stale = std::move(it->view);
    bytes_ -= it->bytes;
    entries_.erase(it);
    break;
  }
  return nullptr;
}

void KeptHistoryViews::keep(const std::string& key, HistoryViewInputs inputs, std::shared_ptr<const LocalHistory> view) {
  if (!view || view->versions.size() < limits_.min_versions) return;
  if (inputs.changed_within(limits_.racy_ms * 1'000'000)) return;
  const size_t view_bytes = kit::memory_bytes(*view);
  if (view_bytes > limits_.max_bytes) return;
  std::list<Entry> dropped;  // freed outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    bytes_ -= it->bytes;
    dropped.splice(dropped.end(), entries_, it);
    break;
  }
  entries_.push_front({key, std::move(inputs), std::move(view), view_bytes});
  bytes_ += view_bytes;
  while (entries_.size() > limits_.max_views || bytes_ > limits_.max_bytes) {
    bytes_ -= entries_.back().bytes;
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

size_t KeptHistoryViews::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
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
}

void install_kept_history_views(Services& services) {
  services.provide<KeptHistoryViews>(std::make_shared<KeptHistoryViews>());
}

}  // namespace kelvo::history
