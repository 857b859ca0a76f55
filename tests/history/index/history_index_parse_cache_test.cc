// The last history index parsed stays within its byte bound: an index too large to keep
// leaves the cache empty, and a dropped cache holds nothing.
#include "history/index/history_index_parse_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "base/record_kit/record_memory.h"

namespace kelvo::history {
namespace {

HistoryIndex index_of(size_t items, size_t name_bytes) {
  HistoryIndex index;
  for (size_t i = 0; i < items; ++i) {
    RecentFileItem item;
    item.id = "v" + std::to_string(i);
    item.drive_id = "d";
    item.file_name = std::string(name_bytes, 'f') + std::to_string(i);
    index.recent.push_back(std::move(item));
  }
  return index;
}

TEST(HistoryIndexParseCache, KeepsAnIndexWithinItsBoundAndNoneOverIt) {
  history_index_parse_cache_drop();
  const std::filesystem::path path = "/nowhere/history_index.json";
  const HistoryIndex small = index_of(10, 100);
  history_index_parse_cache_keep(path, "small text", small);
  EXPECT_GT(history_index_parse_cache_bytes(), 10u * 100u) << "the items' names at least";
  EXPECT_LE(history_index_parse_cache_bytes(), kIndexParseCacheMaxBytes);
  ASSERT_TRUE(history_index_parse_cache_find(path, "small text").has_value());

  // Items whose names alone pass the bound: not kept, and the small one is gone too
  // (the entry is always the last index parsed, never an older one).
  const size_t items = 600;
  const HistoryIndex large = index_of(items, kIndexParseCacheMaxBytes / items + 1);
  history_index_parse_cache_keep(path, "large text", large);
  EXPECT_EQ(history_index_parse_cache_bytes(), 0u);
  EXPECT_FALSE(history_index_parse_cache_find(path, "large text").has_value());
  EXPECT_FALSE(history_index_parse_cache_find(path, "small text").has_value());

  history_index_parse_cache_keep(path, "small text", small);
  history_index_parse_cache_drop();
  EXPECT_EQ(history_index_parse_cache_bytes(), 0u);
  EXPECT_FALSE(history_index_parse_cache_find(path, "small text").has_value());
}

}  // namespace
}  // namespace kelvo::history
