#include "history/index/history_index_parse_cache.h"

#include <mutex>
#include <utility>

namespace kelvo::history {
namespace {

struct IndexParseCache {
  std::mutex mutex;
  bool filled = false;
  std::filesystem::path path;
  std::string text;
  HistoryIndex index;
};

IndexParseCache& index_parse_cache() {
  static auto* cache = new IndexParseCache;  // lives to the end of the process
  return *cache;
}

}  // namespace

std::optional<HistoryIndex> history_index_parse_cache_find(const std::filesystem::path& path,
                                                           const std::string& text) {
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  if (!cache.filled || cache.path != path || cache.text != text) return std::nullopt;
  return cache.index;
}

void history_index_parse_cache_keep(const std::filesystem::path& path, std::string text, HistoryIndex index) {
  IndexParseCache& cache = index_parse_cache();
  std::lock_guard guard(cache.mutex);
  cache.filled = true;
  cache.path = path;
  cache.text = std::move(text);
  cache.index = std::move(index);
}

void history_index_parse_cache_drop() {
  IndexParseCache& cache = index_parse_cache();
  std::string text;
  HistoryIndex index;
  {
    std::lock_guard guard(cache.mutex);
    cache.filled = false;
    cache.path.clear();
    text.swap(cache.text);
    index = std::move(cache.index);
    cache.index = HistoryIndex{};
  }
}

}  // namespace kelvo::history
