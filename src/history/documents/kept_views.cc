#include "history/documents/kept_views.h"

#include <pthread.h>

#include <algorithm>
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
                                                           Dropped* later, Stale* stale_out) {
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
      // Texts of the stale view stay as the base of the next view's, holding it.
      if (it->texts && it->texts->view() == it->view) it->texts_bytes += it->view_bytes;
      else bytes_ -= it->view_bytes;
      if (stale_out != nullptr && it->view) *stale_out = {std::move(it->view), it->inputs};
      stale.view = std::move(it->view);
      it->view_bytes = 0;
      if (!it->sources && !it->texts) entries_.erase(it);
      break;
    }
  }
  if (later != nullptr) later->entries_.splice(later->entries_.end(), dropped);
  free_later(std::move(dropped));
  return nullptr;
}

std::shared_ptr<const VersionTexts> KeptHistoryViews::take_texts(const std::string& key,
                                                                const std::shared_ptr<const LocalHistory>& view) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    if (!view || !it->texts || it->texts->view() != view) return nullptr;
    std::shared_ptr<const VersionTexts> texts = std::move(it->texts);
    bytes_ -= it->texts_bytes;
    it->texts_bytes = 0;
    if (!it->view && !it->sources) entries_.erase(it);
    return texts;
  }
  return nullptr;
}

bool KeptHistoryViews::held_alone(const std::shared_ptr<const LocalHistory>& view,
                                  const std::shared_ptr<const VersionTexts>& texts) {
  if (!view || (texts && texts->view() != view)) return false;
  // The texts first: held by the caller alone, no other hold of them (nor of the view
  // through them) can appear. A count read is relaxed; the fence after it makes what
  // each holder that let go did with the view before it let go seen here.
  if (texts && texts.use_count() != 1) return false;
  if (view.use_count() != (texts ? 2 : 1)) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

std::unique_ptr<KeptViewSources> KeptHistoryViews::take_sources(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != key) continue;
    std::unique_ptr<KeptViewSources> sources = std::move(it->sources);
    bytes_ -= it->sources_bytes;
    it->sources_bytes = 0;
    if (!it->view && !it->texts) entries_.erase(it);
    return sources;
  }
  return nullptr;
}

void KeptHistoryViews::keep(const std::string& key, HistoryViewInputs inputs, std::shared_ptr<const LocalHistory> view,
                            std::unique_ptr<KeptViewSources> sources, bool settled, Dropped* later,
                            std::shared_ptr<const VersionTexts> texts) {
  std::list<Entry> dropped;  // freed on the store's thread
  // Texts not kept go with what is dropped, on every way out.
  const auto hand_over = [&](std::shared_ptr<const VersionTexts> left) {
    if (left) dropped.emplace_back().texts = std::move(left);
    if (later != nullptr) later->entries_.splice(later->entries_.end(), dropped);
    free_later(std::move(dropped));
  };
  if (!view || view->versions.size() < limits_.min_versions) return hand_over(std::move(texts));
  const bool view_answers = settled && !inputs.changed_within(racy_ns());
  const size_t view_bytes = view_answers ? kit::memory_bytes(*view) : 0;
  const size_t sources_bytes = sources ? kept_view_sources_bytes(*sources) : 0;
  if (view_bytes + sources_bytes > limits_.max_bytes) {
    if (view_bytes > limits_.max_bytes || view_bytes == 0) return hand_over(std::move(texts));
    sources.reset();  // the view alone fits
  }
  // Texts given, of the view: kept with it; with a view not answered again, kept alone
  // (holding it) for the replies of the loads that hold the view, and as the base of
  // the next view's texts.
  std::shared_ptr<const VersionTexts> given = texts && texts->view() == view ? std::move(texts) : nullptr;
  const size_t given_bytes = given ? given->bytes() + (view_answers ? 0 : kit::memory_bytes(*view)) : 0;
  if (!view_answers && !sources && !given) return hand_over(std::move(texts));
  Entry entry{key, std::move(inputs), view_answers ? std::move(view) : nullptr, view_bytes, std::move(sources),
              0};
  entry.sources_bytes = entry.sources ? sources_bytes : 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != key) continue;
      bytes_ -= it->bytes();
      // The texts written last for the key are the base of this view's, when they fit
      // (and none are given).
      if (it->texts && entry.view && !given) {
        const size_t texts_bytes = it->texts_bytes + (it->texts->view() == it->view ? it->view_bytes : 0);
        if (entry.bytes() + texts_bytes <= limits_.max_bytes) {
          entry.texts = std::move(it->texts);
          entry.texts_bytes = texts_bytes;
        }
      }
      dropped.splice(dropped.end(), entries_, it);
      break;
    }
    if (given && entry.bytes() + given_bytes <= limits_.max_bytes) {
      entry.texts = std::move(given);
      entry.texts_bytes = given_bytes;
    }
    bytes_ += entry.bytes();
    entries_.push_front(std::move(entry));
    drop_over_limits(dropped);
  }
  if (texts) dropped.emplace_back().texts = std::move(texts);  // not of the view
  hand_over(std::move(given));                                  // not kept, when given
}

void KeptHistoryViews::drop_over_limits(std::list<Entry>& dropped) {
  // Over the bytes, the texts that are not of a view answered again (a base for the
  // next texts, the texts of a view made just after a save) go first, least recently
  // used first: they spare a reply's writing, a view and its copies a whole load.
  for (auto it = entries_.end(); bytes_ > limits_.max_bytes && it != entries_.begin();) {
    --it;
    if (!it->texts || (it->view && it->texts->view() == it->view)) continue;
    bytes_ -= it->texts_bytes;
    it->texts_bytes = 0;
    dropped.emplace_back().texts = std::move(it->texts);
    if (!it->view && !it->sources) it = entries_.erase(it);
  }
  while (entries_.size() > limits_.max_views || bytes_ > limits_.max_bytes) {
    bytes_ -= entries_.back().bytes();
    dropped.splice(dropped.end(), entries_, std::prev(entries_.end()));
  }
}

std::shared_ptr<const VersionTexts> KeptHistoryViews::texts_of(const std::shared_ptr<const LocalHistory>& view) {
  if (!view) return nullptr;
  std::shared_ptr<const VersionTexts> base;
  {
    std::lock_guard lock(mutex_);
    // The view's entry, or the texts of a view kept without it (not answered again).
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.view == view || (e.texts && e.texts->view() == view);
    });
    if (it == entries_.end()) return nullptr;
    if (it->texts && it->texts->view() == view) return it->texts;
    base = it->texts;
  }
  // Made with no lock held; a caller that made them meanwhile keeps its own.
  std::shared_ptr<const VersionTexts> made = VersionTexts::make(view, base.get());
  std::list<Entry> dropped;  // the base, freed on the store's thread
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.view == view; });
    if (it != entries_.end() && it->texts == base) {
      bytes_ -= it->texts_bytes;
      it->texts = made;
      it->texts_bytes = made->bytes();
      bytes_ += it->texts_bytes;
      drop_over_limits(dropped);
    }
  }
  if (base) dropped.emplace_back().texts = std::move(base);
  free_later(std::move(dropped));
  return made;
}

void KeptHistoryViews::let_go(std::shared_ptr<const LocalHistory> view) {
  if (!view) return;
  std::list<Entry> held;
  held.emplace_back().view = std::move(view);
  free_later(std::move(held));
}

void kept_history_view_let_go(const AppState& state, std::shared_ptr<const LocalHistory> view) {
  auto* views = state.services ? state.services->find<KeptHistoryViews>() : nullptr;
  if (views != nullptr) views->let_go(std::move(view));
}

std::shared_ptr<const VersionTexts> kept_history_view_texts(const AppState& state,
                                                           const std::shared_ptr<const LocalHistory>& view) {
  auto* views = state.services ? state.services->find<KeptHistoryViews>() : nullptr;
  return views != nullptr ? views->texts_of(view) : nullptr;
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
