/*
 * Loads a drive's item store from its JSON file and keeps recent stores in a process-wide cache. A
 * load takes the file's stamp, answers with a copy from the cache when the stamp matches, and
 * otherwise parses the text, rebuilds the map under the store's limits and caches it.
 * `items_store_load` and the `detail` functions take no store lock themselves; the functions that
 * are given a data root and a drive id take it and hold it until they return. The cache has its
 * own mutex, held only for short map operations.
 */
#include "webdav/items/item_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "base/record_kit/text_source.h"
#include "base/utf8.h"
#include "drives/drive_ids.h"
#include "webdav/items/item_store_lock.h"
#include "webdav/items/listing_cache.h"

namespace kelvo::webdav {
namespace {

IoError invalid_items() { return IoError::with_message(IoErrorKind::invalid_data, "invalid_items"); }

// What tells one version of a store file from another. Every save replaces the file
// by a rename, so the inode changes even when two saves fall within one tick of the
// file system's clock and give the same length.
struct FileStamp {
  double mtime = 0;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  bool same_file_as(const FileStamp& other) const {
    // Times are compared with a tolerance because they are doubles: for present-day seconds
    // neighbouring values lie about 0.24 microseconds apart.
    return size == other.size && std::abs(mtime - other.mtime) < 1e-6 && device == other.device &&
           inode == other.inode;
  }
};

// `bytes` is the size counted when the entry was stored, and exactly this amount is taken off the
// total on removal. `used` is the cache's counter value at the last use.
struct CacheEntry {
  ItemMap map;
  FileStamp stamp;
  size_t bytes = 0;
  uint64_t used = 0;
};

// The mutex guards every other member. `bytes` must stay the sum over the entries, and `uses` only
// grows, serving as a clock for finding the least recently used entry.
struct StoreCache {
  std::mutex mutex;
  std::map<std::filesystem::path, CacheEntry> entries;
  size_t bytes = 0;
  uint64_t uses = 0;
};

StoreCache& store_cache() {
  static auto* cache = new StoreCache;  // lives to the end of the process
  return *cache;
}

// The metadata of `file` itself (a final link is not followed): its stamp, or the
// error; anything but a regular file is "invalid_items".
IoResult<FileStamp> stat_store_file(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return failure(invalid_items());
  FileStamp stamp;
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  // A time before 1970 stays 0; size, device and inode still tell such files apart.
  if (st.st_mtim.tv_sec >= 0) {
    stamp.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  return stamp;
}

// The store document: one object of records; a key met twice keeps its later record.
IoResult<std::vector<std::pair<std::string, ItemRecord>>> parse_store(std::string_view text) {
  std::vector<std::pair<std::string, ItemRecord>> pairs;
  std::unordered_map<std::string, size_t> slot_of_key;
  try {
    kit::TextSource src(text);
    if (src.peek() != kit::Kind::object) return failure(invalid_items());
    src.begin_object();
    bool first = true;
    std::string_view key;
    while (src.next_key(first, key)) {
      // The key is copied before its value is read, since the view belongs to the reader, which
      // moves on.
      std::string owned(key);
      src.enter_value();
      ItemRecord record;
      kit::read_value(src, record);
      // The map remembers each key's place in `pairs`. For the keys a, b, a the third record
      // overwrites slot 0, so the list stays free of duplicates and in order of first appearance.
      auto [it, fresh] = slot_of_key.try_emplace(owned, pairs.size());
      if (fresh) pairs.emplace_back(std::move(owned), std::move(record));
      else pairs[it->second].second = std::move(record);
    }
    src.finish();
  } catch (kit::ReadError&) {
    return failure(invalid_items());
  }
  return pairs;
}

// Keys cut, records clamped, blank ids replaced by their keys, at most the 500 000
// smallest ids, paths canonical.
ItemMap rebuild_map(std::vector<std::pair<std::string, ItemRecord>> pairs) {
  ItemMap map;
  map.reserve(pairs.size());
  for (auto& [key, record] : pairs) {
    std::string cut_key = key.size() > kItemIdMaxBytes ? truncate_utf8_to(key, kItemIdMaxBytes) : std::move(key);
    if (cut_key.empty()) continue;
    item_record_clamp(record);
    if (trim_unicode_whitespace(record.item_id).empty()) record.item_id = cut_key;
    std::string id = record.item_id;
    // Records are filed under their own id, not under the key they were read with. When two keys
    // hold records with the same id, the later one wins. The id is a separate copy because the
    // record keeps its own.
    map.insert_or_assign(std::move(id), std::move(record));
  }
  if (map.size() > kItemStoreMaxRecords) {
    std::vector<std::string_view> ids;
    ids.reserve(map.size());
    for (const auto& [id, record] : map) ids.push_back(id);
    // A partial sort is enough: it puts the smallest ids before the limit in no particular order.
    // With three records too many, the three greatest ids go.
    std::nth_element(ids.begin(), ids.begin() + kItemStoreMaxRecords, ids.end());
    // Copied into strings because the views point at the map's own keys, which `erase` destroys.
    std::vector<std::string> dropped(ids.begin() + kItemStoreMaxRecords, ids.end());
    for (const auto& id : dropped) map.erase(id);
  }
  for (auto& [id, record] : map) {
    // Done after the cut, so no work is spent on dropped records.
    if (record.path) *record.path = remote_path_normalize(*record.path);
  }
  return map;
}

// Erases the entry at `it` into `dropped` (freed by the caller, outside the lock); the
// caller holds the cache's mutex.
void cache_erase_locked(StoreCache& cache, std::map<std::filesystem::path, CacheEntry>::iterator it,
                        std::vector<ItemMap>& dropped) {
  // The total goes down together with the entry; otherwise the cache would seem full and evict too
  // early.
  cache.bytes -= it->second.bytes;
  dropped.push_back(std::move(it->second.map));
  cache.entries.erase(it);
}

// Keeps a copy of `map` for `file` within kItemStoreCacheMaxBytes, the least recently
// used going first; a map over the whole bound is not kept (nor the one before it).
void cache_store(const std::filesystem::path& file, const ItemMap& map, FileStamp stamp) {
  const size_t bytes = kit::memory_bytes(map) + kit::owned_bytes(file) + sizeof(CacheEntry);
  std::optional<ItemMap> copy;
  if (bytes <= kItemStoreCacheMaxBytes) copy.emplace(map);  // copied outside the lock
  // Declared before the guard, so the evicted maps are freed after the mutex is released.
  std::vector<ItemMap> dropped;
  StoreCache& cache = store_cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  // The old entry goes before the size check, so its bytes do not count against its successor, and
  // it goes even when the new map is too large to keep.
  if (auto it = cache.entries.find(file); it != cache.entries.end()) cache_erase_locked(cache, it, dropped);
  if (!copy) return;
  // This ends at the latest with an empty cache, since `bytes` alone is within the bound.
  while (!cache.entries.empty() && cache.bytes + bytes > kItemStoreCacheMaxBytes) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    cache_erase_locked(cache, oldest, dropped);
  }
  cache.entries.insert_or_assign(file, CacheEntry{std::move(*copy), stamp, bytes, ++cache.uses});
  cache.bytes += bytes;
}

}  // namespace

IoResult<std::filesystem::path> items_store_path(const std::filesystem::path& data_root,
                                                 std::string_view drive_id) {
  // The id becomes a file name, so only the generated form is let through.
  if (!is_generated_drive_id(drive_id)) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_drive_id"));
  }
  return data_root / "Metadata" / "Items" / (std::string(drive_id) + ".json");
}

IoResult<ItemMap> items_store_load(const std::filesystem::path& store_file) {
  // The stamp is taken before the content is read. If a save replaces the file in between, the new
  // content is cached under the old stamp; the next load sees another inode and reads again,
  // instead of trusting stale data.
  auto stamp = stat_store_file(store_file);
  if (!stamp.ok()) return std::move(stamp).take_failure();
  {
    StoreCache& cache = store_cache();
    std::lock_guard<std::mutex> guard(cache.mutex);
    auto it = cache.entries.find(store_file);
    if (it != cache.entries.end() && it->second.stamp.same_file_as(*stamp)) {
      it->second.used = ++cache.uses;
      // The caller gets its own copy and may change it without touching the cache.
      return ItemMap(it->second.map);
    }
  }
  if (stamp->size > kItemStoreHardLimitBytes) {
    std::fprintf(stderr, "[sync] items_json_too_large path=%s bytes=%llu hard_limit=%llu\n", store_file.c_str(),
                 static_cast<unsigned long long>(stamp->size), static_cast<unsigned long long>(kItemStoreHardLimitBytes));
    return failure(IoError::with_message(IoErrorKind::invalid_data, "file_too_large"));
  }
  if (stamp->size > kItemStoreSoftLimitBytes) {
    std::fprintf(stderr, "[sync] items_json_oversized_self_heal path=%s bytes=%llu soft_limit=%llu\n",
                 store_file.c_str(), static_cast<unsigned long long>(stamp->size),
                 static_cast<unsigned long long>(kItemStoreSoftLimitBytes));
  }
  // The limit applies to the read as well, because the file may have changed since its size was
  // taken.
  auto bytes = read_file_capped_at(store_file, kItemStoreHardLimitBytes);
  if (!bytes.ok()) {
    if (is_not_a_regular_file(bytes.error())) return failure(invalid_items());
    return std::move(bytes).take_failure();
  }
  auto pairs = parse_store(*bytes);
  if (!pairs.ok()) return std::move(pairs).take_failure();
  ItemMap map = rebuild_map(std::move(pairs).value());
  cache_store(store_file, map, *stamp);
  return map;
}

namespace detail {

// A missing file counts as an empty store, so the first change to a drive needs no set-up. Other
// errors pass through, which keeps an unreadable store from being taken for an empty one and
// overwritten.
IoResult<ItemMap> items_store_load_domain_locked(const std::filesystem::path& store_file) {
  auto map = items_store_load(store_file);
  if (!map.ok() && map.error().kind == IoErrorKind::not_found) return ItemMap{};
  return map;
}

bool items_store_cache_holds(const std::filesystem::path& store_file, const ItemMap& map) {
  StoreCache& cache = store_cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  auto it = cache.entries.find(store_file);
  // Compares the content with the cached map only; neither the stamp nor the file on disk is
  // consulted.
  return it != cache.entries.end() && it->second.map == map;
}

// The caller vouches that `map` is what the file now holds, as nothing here reads it to compare.
// If the stamp cannot be taken, the cache stays as it was.
void items_store_cache_put(const std::filesystem::path& store_file, const ItemMap& map) {
  auto stamp = stat_store_file(store_file);
  if (stamp.ok()) cache_store(store_file, map, *stamp);
}

}  // namespace detail

void items_store_cache_drop() {
  StoreCache& cache = store_cache();
  std::map<std::filesystem::path, CacheEntry> dropped;
  std::lock_guard<std::mutex> guard(cache.mutex);
  // Entries and total must be reset together under the mutex. The use counter runs on, which does
  // no harm as only its order matters.
  dropped.swap(cache.entries);
  cache.bytes = 0;
  // `dropped` is freed after the lock is released (declared before the guard).
}

size_t items_store_cache_bytes() {
  StoreCache& cache = store_cache();
  std::lock_guard<std::mutex> guard(cache.mutex);
  return cache.bytes;
}

IoResult<ItemMap> items_store_load_domain(const std::filesystem::path& data_root, std::string_view drive_id) {
  auto file = items_store_path(data_root, drive_id);
  if (!file.ok()) return std::move(file).take_failure();
  auto lock = item_store_lock(data_root, drive_id);
  if (!lock.ok()) return std::move(lock).take_failure();
  return detail::items_store_load_domain_locked(*file);
}

// Differs from `items_store_load_domain` in reporting a missing store as "items_not_found" instead
// of an empty map.
IoResult<ItemMap> items_store_load_for(const std::filesystem::path& data_root, std::string_view drive_id) {
  auto file = items_store_path(data_root, drive_id);
  if (!file.ok()) return std::move(file).take_failure();
  auto lock = item_store_lock(data_root, drive_id);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto map = items_store_load(*file);
  if (!map.ok() && map.error().kind == IoErrorKind::not_found) {
    return failure(IoError::with_message(IoErrorKind::not_found, "items_not_found"));
  }
  return map;
}

IoStatus items_store_modify(const std::filesystem::path& data_root, std::string_view drive_id,
                            const std::function<IoResult<bool>(ItemMap&)>& change) {
  auto file = items_store_path(data_root, drive_id);
  if (!file.ok()) return std::move(file).take_failure();
  // Held from the load to the end of the write, so no other holder of this lock can save in
  // between and have its change overwritten.
  auto lock = item_store_lock(data_root, drive_id);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto map = detail::items_store_load_domain_locked(*file);
  if (!map.ok()) return std::move(map).take_failure();
  // `change` works on a private copy. When it fails or answers false, its edits vanish with that
  // copy and neither the file nor the cache sees them; only true leads to a write.
  IoResult<bool> save = change(*map);
  if (!save.ok()) return std::move(save).take_failure();
  if (!*save) return {};
  return detail::webdav_write_listing_locked(data_root, drive_id, *map);
}

}  // namespace kelvo::webdav
