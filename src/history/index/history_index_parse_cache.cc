/*
 * Holds a single parsed index for the whole process, together with the path and the full text it
 * came from. A lookup hits only when both are equal, so a changed file misses without being
 * invalidated. Keeping a new parse replaces the old one, and each access to the slot goes through
 * its mutex.
 */
#include "history/index/history_index_parse_cache.h"

#include <mutex>
#include <utility>

#include "base/record_kit/record_memory.h"

namespace kelvo::history {
namespace {

struct IndexParseCache {
  std::mutex mutex;
  bool filled = false;
  std::filesystem::path path;
  std::string text;
  std::shared_ptr<const HistoryIndex> index;  // never null while filled
  size_t bytes = 0;
};

IndexParseCache& index_parse_cache() {
  static auto* cache = new IndexParseCache;  // lives to the end of the process
  return *cache;
}

}  // namespace

// Returns a copy, made under the lock, that the caller may edit without touching the cached index.
std::optional<HistoryIndex> history_index_parse_cache_find(const std::filesystem::path& path,
                                                           const std::string& text) {
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  if (!cache.filled || cache.path != path || cache.text != text) return std::nullopt;
  return *cache.index;
}

// The returned pointer keeps the index alive even if the slot is replaced or dropped meanwhile.
std::shared_ptr<const HistoryIndex> history_index_parse_cache_find_shared(const std::filesystem::path& path,
                                                                          const std::string& text) {
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  if (!cache.filled || cache.path != path || cache.text != text) return nullptr;
  return cache.index;
}

void history_index_parse_cache_keep(const std::filesystem::path& path, std::string text, HistoryIndex index) {
  history_index_parse_cache_keep(path, std::move(text), std::make_shared<const HistoryIndex>(std::move(index)));
}

void history_index_parse_cache_keep(const std::filesystem::path& path, std::string text,
                                    std::shared_ptr<const HistoryIndex> index) {
  // Storing null would break the filled slot's invariant, and the copying find dereferences the
  // pointer unchecked.
  if (!index) {
    history_index_parse_cache_drop();
    return;
  }
  // Measured before locking, so sizing a large index doesn't hold up lookups.
  const size_t bytes = kit::owned_bytes(text) + kit::memory_bytes(*index) + kit::owned_bytes(path);
  // An entry over the budget also evicts the previous one, leaving the slot empty.
  if (bytes > kIndexParseCacheMaxBytes) {
    history_index_parse_cache_drop();
    return;  // `text` and `index` are freed here, outside the lock
  }
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  cache.filled = true;
  cache.path = path;
  // Swapping moves the old text and index into the parameters, which outlive the guard, so their
  // memory is released after the mutex.
  cache.text.swap(text);
  std::swap(cache.index, index);
  cache.bytes = bytes;
}

void history_index_parse_cache_drop() {
  IndexParseCache& cache = index_parse_cache();
  // Declared outside the locked block so that the old contents are freed once the mutex is
  // released.
  std::string text;
  std::shared_ptr<const HistoryIndex> index;
  {
    std::lock_guard guard(cache.mutex);
    cache.filled = false;
    cache.bytes = 0;
    cache.path.clear();
    text.swap(cache.text);
    index.swap(cache.index);
  }
}

size_t history_index_parse_cache_bytes() {
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  return cache.bytes;
}

}  // namespace kelvo::history
