#include "webdav/items/listing_merge.h"

#include <algorithm>
#include <unordered_set>

#include "base/unicode_forms.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/items/item_store_lock.h"
#include "webdav/items/listing_cache.h"

namespace kelvo::webdav {

// --- path index --------------------------------------------------------------------------

size_t ItemPathIndex::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(k.path) ^ (k.is_dir ? 0x9e3779b97f4a7c15ULL : 0);
}

std::string_view ItemPathIndex::canonical_view(std::string_view path, std::string& spare) {
  const bool canonical = path.empty() || (path.front() == '/' && path.back() != '/' && (path.size() < 2 || path[1] != '/'));
  if (canonical) return path;
  spare = remote_path_normalize(path);
  return spare;
}

std::string_view ItemPathIndex::keep(std::string canonical) {
  owned_.push_back(std::make_unique<std::string>(std::move(canonical)));
  return *owned_.back();
}

ItemPathIndex ItemPathIndex::build(const ItemMap& map) {
  ItemPathIndex index;
  index.ids_.reserve(map.size());
  for (const auto& [id, record] : map) index.insert(id, record);
  return index;
}

ItemPathIndex ItemPathIndex::build_below(const ItemMap& map, std::string_view prefix, size_t expected) {
  ItemPathIndex index;
  index.ids_.reserve(expected);
  for (const auto& [id, record] : map) {
    if (!record.path) continue;
    std::string spare;
    if (canonical_view(*record.path, spare).starts_with(prefix)) index.insert(id, record);
  }
  return index;
}

void ItemPathIndex::insert(const std::string& item_id, const ItemRecord& record) {
  if (!record.path) return;
  std::string spare;
  std::string_view path = canonical_view(*record.path, spare);
  if (path.data() != record.path->data()) path = keep(std::string(path));
  ids_.insert_or_assign(Key{path, record.is_dir}, std::string_view(item_id));
}

void ItemPathIndex::remove(const ItemRecord& record) {
  if (!record.path) return;
  std::string spare;
  ids_.erase(Key{canonical_view(*record.path, spare), record.is_dir});
}

std::optional<std::string> ItemPathIndex::lookup(std::string_view path, bool is_dir) const {
  std::string spare;
  auto it = ids_.find(Key{canonical_view(path, spare), is_dir});
  if (it == ids_.end()) return std::nullopt;
  return std::string(it->second);
}

// --- entries -------------------------------------------------------------------------------

std::vector<std::pair<std::string, PropfindEntry>> propfind_entries_dedupe(const std::vector<PropfindEntry>& entries) {
  std::vector<std::pair<std::string, PropfindEntry>> kept;
  kept.reserve(entries.size());  // never reallocated: the table's keys view its texts
  std::unordered_map<std::string_view, size_t> slot_of_key;
  slot_of_key.reserve(entries.size());
  for (const PropfindEntry& e : entries) {
    std::string key = to_nfc(e.name);
    auto found = slot_of_key.find(key);
    if (found == slot_of_key.end()) {
      kept.emplace_back(std::move(key), e);
      slot_of_key.emplace(kept.back().first, kept.size() - 1);
      continue;
    }
    auto it = found;
    auto& held = kept[it->second];
    if (e.name == held.first && held.second.name != held.first) held.second = e;
  }
  return kept;
}

void propfind_entries_sort(std::vector<PropfindEntry>& entries) {
  std::vector<std::pair<std::string, PropfindEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.emplace_back(to_unicode_lower(e.name), std::move(e));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    if (a.first != b.first) return a.first < b.first;
    return a.second.name < b.second.name;
  });
  for (size_t i = 0; i < keyed.size(); ++i) entries[i] = std::move(keyed[i].second);
}

bool listing_has_entries(const std::vector<PropfindEntry>& entries) { return !entries.empty(); }

// --- removal -------------------------------------------------------------------------------

namespace {

// Removes from `map` and `index` every record below the records `tops` (by parentId
// links), the tops themselves excepted: one pass over the map per level of the removed
// subtrees, and a single pass when nothing lies below them. Cycles end the walk.
void remove_below_all(ItemMap& map, ItemPathIndex& index, const std::vector<std::string>& tops) {
  if (tops.empty()) return;
  std::unordered_set<std::string_view> kept_tops(tops.begin(), tops.end());
  std::unordered_set<std::string> level(tops.begin(), tops.end());
  while (!level.empty()) {
    std::vector<ItemMap::iterator> found;
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (level.contains(it->second.parent_id) && !kept_tops.contains(it->first)) found.push_back(it);
    }
    std::unordered_set<std::string> next;
    for (auto it : found) {
      next.insert(it->first);
      index.remove(it->second);
      map.erase(it);
    }
    level = std::move(next);
  }
}

ItemRecord record_of_entry(std::string id, std::string path, std::string_view container_id, const std::string& key,
                           const PropfindEntry& e, double default_time) {
  ItemRecord r;
  r.item_id = std::move(id);
  r.parent_id = std::string(container_id);
  r.path = std::move(path);
  r.name = key;
  r.is_dir = e.is_dir;
  r.size = e.size;
  r.mtime = e.modified ? *e.modified : default_time;
  r.content_version = webdav_content_version(*r.path, e.is_dir, e.size, e.modified);
  r.etag = e.etag;
  return r;
}

void merge_kept_entries(ItemMap& map, ItemPathIndex& index, std::string_view parent_path,
                        std::string_view container_id, const std::vector<std::pair<std::string, PropfindEntry>>& kept,
                        double default_time, MergeScope scope) {
  // The records the merge wrote, by address (only compared, never followed): a record
  // erased later in the merge is never one of the listed folder's.
  std::unordered_set<const ItemRecord*> seen;
  seen.reserve(kept.size());
  std::vector<std::string> retyped;
  for (const auto& [key, e] : kept) {
    std::string path = remote_child_path(parent_path, e.name);
    std::string id = index.lookup(path, e.is_dir).value_or(std::string());
    if (id.empty()) id = webdav_item_id(parent_path, key);
    auto it = map.find(id);
    if (it != map.end()) {
      if (it->second.is_dir != e.is_dir) {
        if (scope == MergeScope::additions_and_updates) continue;  // the full merge retypes it
        retyped.push_back(id);
      }
      index.remove(it->second);
    }
    ItemRecord record = record_of_entry(id, std::move(path), container_id, key, e, default_time);
    if (it != map.end()) {
      it->second = std::move(record);
    } else {
      it = map.emplace(std::move(id), std::move(record)).first;
    }
    index.insert(it->first, it->second);
    seen.insert(&it->second);
  }
  if (scope != MergeScope::full) return;
  std::vector<std::string> vanished;
  for (auto& [id, record] : map) {
    if (record.parent_id == container_id && !seen.contains(&record)) vanished.push_back(id);
  }
  for (const std::string& id : vanished) {
    auto it = map.find(id);
    index.remove(it->second);
    map.erase(it);
  }
  vanished.insert(vanished.end(), retyped.begin(), retyped.end());
  remove_below_all(map, index, vanished);
}

}  // namespace

void items_remove_descendants(ItemMap& map, ItemPathIndex& index, std::string_view item_id) {
  remove_below_all(map, index, {std::string(item_id)});
}

// --- merge ---------------------------------------------------------------------------------

void webdav_merge_listing(ItemMap& map, ItemPathIndex& index, std::string_view parent_path,
                          std::string_view container_id, const std::vector<PropfindEntry>& entries,
                          double default_time, MergeScope scope) {
  auto kept = propfind_entries_dedupe(entries);
  if (kept.empty()) return;
  merge_kept_entries(map, index, parent_path, container_id, kept, default_time, scope);
}

void webdav_merge_listing_indexed(ItemMap& map, std::string_view parent_path, std::string_view container_id,
                                  const std::vector<PropfindEntry>& entries, double default_time,
                                  MergeScope scope) {
  auto kept = propfind_entries_dedupe(entries);
  if (kept.empty()) return;
  // Only the children's own paths are looked up: index just the records that share the
  // children's common path prefix.
  std::string prefix = remote_child_path(parent_path, kept.front().second.name);
  for (const auto& [key, e] : kept) {
    const std::string path = remote_child_path(parent_path, e.name);
    size_t common = 0;
    while (common < prefix.size() && common < path.size() && prefix[common] == path[common]) ++common;
    prefix.resize(common);
  }
  ItemPathIndex index = ItemPathIndex::build_below(map, prefix, kept.size() + kept.size() / 8);
  merge_kept_entries(map, index, parent_path, container_id, kept, default_time, scope);
}

// --- apply ---------------------------------------------------------------------------------

IoStatus webdav_apply_listing(ListingApplyTarget& target, const std::vector<PropfindEntry>& entries,
                              MergeScope scope) {
  std::function<void()> on_applied = std::move(target.on_applied);
  target.on_applied = nullptr;
  IoStatus applied = [&]() -> IoStatus {
    if (!is_listing_container_id(target.container_id)) {
      return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
    }
    auto store_file = items_store_path(target.data_root, target.drive_id);
    if (!store_file.ok()) return std::move(store_file).take_failure();
    auto lock = item_store_lock(target.data_root, target.drive_id);
    if (!lock.ok()) return std::move(lock).take_failure();
    auto map = detail::items_store_load_domain_locked(*store_file);
    if (!map.ok()) return std::move(map).take_failure();
    webdav_merge_listing_indexed(*map, target.parent_path, target.container_id, entries, target.default_time, scope);
    if (scope == MergeScope::full) return detail::webdav_write_listing_locked(target.data_root, target.drive_id, *map);
    // Nothing was removed, so only this folder's listing and the store change.
    return detail::items_store_save_with_folder_listing_locked(target.data_root, target.drive_id,
                                                               target.container_id, *map);
  }();
  if (on_applied) on_applied();
  return applied;
}

}  // namespace kelvo::webdav
