/*
 * Lets overlapping calls with one key share a single render. A call finds or inserts the key's
 * entry, then either claims the render or waits on the entry; the renderer stores the outcome,
 * takes the entry out of the table and wakes the waiters.
 */
#include "previews/preview_coalescer.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <optional>

namespace kelvo::previews {

struct PreviewCoalescer::Entry {
  std::mutex mutex;
  std::condition_variable done;
  bool rendering = false;
  std::optional<Result<std::string>> outcome;
};

namespace {

// Turns an exception into a failure; one escaping from here would leave `outcome` unset and the
// waiters blocked.
Result<std::string> render_catching(const PreviewCoalescer::Render& render) {
  try {
    return render();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[preview] render failed: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "[preview] render failed: unknown exception\n");
  }
  return failure("preview_coalesce_done");
}

}  // namespace

Result<std::string> PreviewCoalescer::run(std::string_view key, const Render& render) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard table_lock(table_mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) it = table_.emplace(std::string(key), std::make_shared<Entry>()).first;
    entry = it->second;
  }
  {
    std::unique_lock entry_lock(entry->mutex);
    // The first call to lock the entry renders, not necessarily the one that inserted it. A call
    // that fetched the entry before its removal but locks it after the render gets the stored
    // outcome without blocking.
    if (entry->rendering || entry->outcome) {
      entry->done.wait(entry_lock, [&] { return entry->outcome.has_value(); });
      return *entry->outcome;
    }
    entry->rendering = true;
  }
  Result<std::string> outcome = render_catching(render);
  {
    std::lock_guard entry_lock(entry->mutex);
    entry->outcome = outcome;
    entry->rendering = false;
  }
  {
    std::lock_guard table_lock(table_mutex_);
    if (auto it = table_.find(key); it != table_.end() && it->second == entry) table_.erase(it);
  }
  // Waiters hold their own shared_ptr, so the entry outlives its removal from the table.
  entry->done.notify_all();
  return outcome;
}

size_t PreviewCoalescer::in_flight() const {
  std::lock_guard table_lock(table_mutex_);
  return table_.size();
}

}  // namespace kelvo::previews
