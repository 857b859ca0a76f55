#include "webdav/items/listing_merge.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "base/unicode_forms.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/items/item_store_lock.h"
#include "webdav/items/listing_cache.h"

namespace kelvo::webdav {

// --- path index --------------------------------------------------------------------------

uint64_t ItemPathIndex::hash_of(std::string_view canonical_path, bool is_dir) {
  const uint64_t h = std::hash<std::string_view>{}(canonical_path);
  return is_dir ? h ^ 0x9e3779b97f4a7c15ULL : h;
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

void ItemPathIndex::reserve(size_t count) {
  const size_t want = std::bit_ceil(std::max<size_t>(16, count + count / 2 + 1));
  if (want > slots_.size()) grow(want);
}

void ItemPathIndex::grow(size_t min_slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::bit_ceil(std::max<size_t>(16, min_slots)), Slot{});
  occupied_ = 0;
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.state != Slot::State::full) continue;
    size_t i = s.hash & mask;
    while (slots_[i].state != Slot::State::empty) i = (i + 1) & mask;
    slots_[i] = s;
    ++occupied_;
  }
}

const ItemPathIndex::Slot* ItemPathIndex::slot_of(std::string_view canonical_path, bool is_dir, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.state == Slot::State::empty) return nullptr;
    if (s.state == Slot::State::full && s.hash == hash && s.is_dir == is_dir && s.path == canonical_path) return &s;
  }
}

void ItemPathIndex::put(std::string_view canonical_path, bool is_dir, std::string_view id,
                        const ItemRecord* record) {
  if ((occupied_ + 1) * 10 > slots_.size() * 7) grow(slots_.size() * 2);
  const uint64_t hash = hash_of(canonical_path, is_dir);
  if (const Slot* found = slot_of(canonical_path, is_dir, hash)) {
    Slot* slot = const_cast<Slot*>(found);
    slot->id = id;
    slot->record = record;
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].state == Slot::State::full) i = (i + 1) & mask;
  if (slots_[i].state == Slot::State::empty) ++occupied_;
  slots_[i] = Slot{hash, canonical_path, id, record, Slot::State::full, is_dir};
}

ItemPathIndex ItemPathIndex::build(const ItemMap& map) {
  ItemPathIndex index;
  index.reserve(map.size());
  for (const auto& [id, record] : map) index.insert(id, record);
  return index;
}

ItemPathIndex ItemPathIndex::build_below(const ItemMap& map, std::string_view prefix, size_t expected) {
  ItemPathIndex index;
  index.reserve(expected);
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
  put(path, record.is_dir, item_id, &record);
}

void ItemPathIndex::remove(const ItemRecord& record) {
  if (!record.path) return;
  std::string spare;
  const std::string_view path = canonical_view(*record.path, spare);
  if (const Slot* found = slot_of(path, record.is_dir, hash_of(path, record.is_dir))) {
    Slot* slot = const_cast<Slot*>(found);
    slot->state = Slot::State::removed;
    slot->path = {};
    slot->id = {};
    slot->record = nullptr;
  }
}

std::optional<std::string_view> ItemPathIndex::find(std::string_view path, bool is_dir) const {
  std::string spare;
  const std::string_view canonical = canonical_view(path, spare);
  const Slot* found = slot_of(canonical, is_dir, hash_of(canonical, is_dir));
  if (found == nullptr) return std::nullopt;
  return found->id;
}

std::optional<ItemPathIndex::Hit> ItemPathIndex::find_record(std::string_view path, bool is_dir) const {
  std::string spare;
  const std::string_view canonical = canonical_view(path, spare);
  const Slot* found = slot_of(canonical, is_dir, hash_of(canonical, is_dir));
  if (found == nullptr) return std::nullopt;
  return Hit{found->id, found->record};
}

void ItemPathIndex::prefetch(std::string_view path, bool is_dir) const {
  if (slots_.empty()) return;
  std::string spare;
  const std::string_view canonical = canonical_view(path, spare);
  __builtin_prefetch(&slots_[hash_of(canonical, is_dir) & (slots_.size() - 1)]);
}

std::optional<std::string> ItemPathIndex::lookup(std::string_view path, bool is_dir) const {
  auto id = find(path, is_dir);
  if (!id) return std::nullopt;
  return std::string(*id);
}

// --- entries -------------------------------------------------------------------------------

namespace {

bool is_ascii_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// A set of pointers or other 64-bit keys (never 0), open addressing.
class FlatKeySet {
 public:
  explicit FlatKeySet(size_t expected) : slots_(std::bit_ceil(std::max<size_t>(16, expected * 2)), 0) {}
  void insert(uint64_t key) {
    if ((count_ + 1) * 10 > slots_.size() * 7) rehash();
    size_t i = spread(key) & (slots_.size() - 1);
    while (slots_[i] != 0) {
      if (slots_[i] == key) return;
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = key;
    ++count_;
  }
  bool contains(uint64_t key) const {
    for (size_t i = spread(key) & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == key) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(const void* p) { insert(reinterpret_cast<uintptr_t>(p)); }
  bool contains(const void* p) const { return contains(reinterpret_cast<uintptr_t>(p)); }

 private:
  static uint64_t spread(uint64_t key) { return (key * 0x9e3779b97f4a7c15ULL) >> 17; }
  void rehash() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    count_ = 0;
    for (uint64_t k : old) {
      if (k != 0) insert(k);
    }
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// One kept entry of a listing: its key (the NFC name) and the entry it came from.
struct KeptEntry {
  std::string_view key;
  const PropfindEntry* entry;
};

// The deduplication of propfind_entries_dedupe without copies: keys view the entries'
// names when these are ASCII (their own NFC form), else texts kept in `keys`.
std::vector<KeptEntry> kept_entries(const std::vector<PropfindEntry>& entries, std::vector<std::string>& keys) {
  std::vector<KeptEntry> kept;
  kept.reserve(entries.size());
  keys.reserve(entries.size());  // never reallocated: kept keys view its texts
  std::vector<uint32_t> table(std::bit_ceil(std::max<size_t>(16, entries.size() * 2)), 0);  // kept index + 1
  const size_t mask = table.size() - 1;
  for (const PropfindEntry& e : entries) {
    std::string_view key = e.name;
    if (!is_ascii_text(key)) key = keys.emplace_back(to_nfc(e.name));
    size_t i = std::hash<std::string_view>{}(key) & mask;
    while (table[i] != 0 && kept[table[i] - 1].key != key) i = (i + 1) & mask;
    if (table[i] == 0) {
      kept.push_back(KeptEntry{key, &e});
      table[i] = static_cast<uint32_t>(kept.size());
      continue;
    }
    KeptEntry& held = kept[table[i] - 1];
    if (e.name == held.key && held.entry->name != held.key) held.entry = &e;
  }
  return kept;
}

}  // namespace

std::vector<std::pair<std::string, PropfindEntry>> propfind_entries_dedupe(const std::vector<PropfindEntry>& entries) {
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, PropfindEntry>> out;
  for (const KeptEntry& k : kept_entries(entries, keys)) out.emplace_back(std::string(k.key), *k.entry);
  return out;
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

// A cheap fingerprint of an id: equal ids have equal fingerprints (never 0).
uint64_t id_fingerprint(std::string_view id) {
  uint64_t tail = 0;
  std::memcpy(&tail, id.data() + (id.size() > 8 ? id.size() - 8 : 0), std::min<size_t>(8, id.size()));
  uint64_t x = tail ^ (id.size() * 0x9e3779b97f4a7c15ULL);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x | 1;
}

// What one pass over the map before the merge learnt: the listed folder's children and,
// for every record, where it hangs (the fingerprint of its parent id).
struct MapSurvey {
  std::vector<ItemMap::value_type*> children;  // parent_id == container id, in map order
  std::vector<std::pair<uint64_t, ItemMap::value_type*>> parents;
};

// The joined paths of a listing's children, one allocation for all.
class ChildPaths {
 public:
  ChildPaths(std::string_view parent_path, const std::vector<KeptEntry>& kept) {
    const bool at_root = parent_path.empty() || parent_path == "/";
    std::string base = at_root ? "/" : remote_child_path(parent_path, "");
    // Joining by hand equals remote_child_path unless a "//" must collapse (and never at
    // the root, which joins without collapsing).
    ends_.reserve(kept.size());
    size_t total = 0;
    for (const KeptEntry& k : kept) total += base.size() + k.entry->name.size();
    text_.reserve(total);
    for (const KeptEntry& k : kept) {
      const size_t begin = text_.size();
      text_ += base;
      text_ += k.entry->name;
      if (!at_root && std::string_view(text_).substr(begin).find("//") != std::string_view::npos) {
        text_.resize(begin);
        text_ += remote_child_path(parent_path, k.entry->name);
      }
      ends_.push_back(text_.size());
    }
  }
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

template <typename T>
void assign_optional(std::optional<std::string>& out, const std::optional<T>& value) {
  if (!value) {
    out.reset();
  } else if (out) {
    out->assign(*value);
  } else {
    out.emplace(*value);
  }
}

// Writes the record of entry `e` (key `key`, path `path`) over `r`, reusing its buffers.
void write_record(ItemRecord& r, std::string_view id, std::string_view path, std::string_view container_id,
                  std::string_view key, const PropfindEntry& e, double default_time) {
  // A listing that asks no ETag says nothing of the content: an item it shows as the
  // record had it (the same item, size and modification time) keeps the ETag a download
  // or a save taught the store, so its content held in the mount is not taken for
  // changed at every listing.
  const bool keeps_etag = !e.etag && r.etag && r.item_id == id && !r.is_dir && !e.is_dir && e.size && r.size == e.size &&
                          e.modified && r.mtime == *e.modified;
  if (r.item_id != id) r.item_id.assign(id);
  if (r.parent_id != container_id) r.parent_id.assign(container_id);
  if (!r.path || *r.path != path) r.path.emplace(path);
  if (r.name != key) r.name.assign(key);
  r.is_dir = e.is_dir;
  r.size = e.size;
  r.mtime = e.modified ? *e.modified : default_time;
  if (!r.content_version) r.content_version.emplace();
  webdav_content_version_into(*r.content_version, path, e.is_dir, e.size, e.modified);
  if (!keeps_etag) assign_optional(r.etag, e.etag);
}

// Removes the records below `tops` as remove_below_all does, finding them through the
// survey taken before the merge instead of passes over the map. Records the merge wrote
// hang under the listed folder; when that folder itself lies in a removed subtree (a
// cycle of parent links) the plain walk runs instead.
void remove_below_surveyed(ItemMap& map, ItemPathIndex& index, const std::vector<std::string>& tops,
                           std::string_view container_id, const MapSurvey& survey, const FlatKeySet& written) {
  if (tops.empty()) return;
  std::unordered_set<std::string_view> kept_tops(tops.begin(), tops.end());
  std::unordered_set<std::string_view> level(tops.begin(), tops.end());
  std::vector<ItemMap::value_type*> doomed;
  FlatKeySet taken(64);
  while (!level.empty()) {
    if (level.contains(container_id)) {
      std::vector<std::string> all(tops.begin(), tops.end());
      remove_below_all(map, index, all);
      return;
    }
    // A bitmap of the level's fingerprints first: most records are passed over on it.
    std::vector<uint64_t> bits(std::bit_ceil(std::max<size_t>(64, level.size() * 64)) / 64, 0);
    const uint64_t mask = bits.size() * 64 - 1;
    for (std::string_view id : level) {
      const uint64_t f = id_fingerprint(id) & mask;
      bits[f / 64] |= uint64_t{1} << (f % 64);
    }
    std::vector<ItemMap::value_type*> found;
    for (const auto& [fp, node] : survey.parents) {
      const uint64_t f = fp & mask;
      if ((bits[f / 64] & (uint64_t{1} << (f % 64))) == 0) continue;
      // Records the merge wrote now hang under the listed folder, which is not in the level.
      if (written.contains(&node->second) || taken.contains(node)) continue;
      if (level.contains(node->second.parent_id) && !kept_tops.contains(node->first)) found.push_back(node);
    }
    std::unordered_set<std::string_view> next;
    for (ItemMap::value_type* node : found) {
      if (taken.contains(node)) continue;
      taken.insert(node);
      next.insert(node->first);
      doomed.push_back(node);
    }
    level = std::move(next);
  }
  for (ItemMap::value_type* node : doomed) {
    index.remove(node->second);
    map.erase(map.find(node->first));
  }
}

void merge_kept_entries(ItemMap& map, ItemPathIndex& index, std::string_view parent_path,
                        std::string_view container_id, const std::vector<KeptEntry>& kept, const ChildPaths& paths,
                        double default_time, MergeScope scope, const MapSurvey* survey) {
  // The records the merge wrote, by address (only compared, never followed): a record
  // erased later in the merge is never one of the listed folder's.
  FlatKeySet written(kept.size());
  std::vector<std::string> retyped;
  std::string id;
  // The loop waits on memory, not on work: the slots of entries further on are fetched
  // ahead, then their records, then the texts the merge compares and writes.
  constexpr size_t kSlotsAhead = 24, kRecordsAhead = 12, kTextsAhead = 6;
  const auto record_ahead = [&](size_t k) -> const ItemRecord* {
    if (k >= kept.size()) return nullptr;
    const auto hit = index.find_record(paths[k], kept[k].entry->is_dir);
    return hit ? hit->record : nullptr;
  };
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k + kSlotsAhead < kept.size()) index.prefetch(paths[k + kSlotsAhead], kept[k + kSlotsAhead].entry->is_dir);
    if (const ItemRecord* ahead = record_ahead(k + kRecordsAhead)) __builtin_prefetch(ahead);
    if (const ItemRecord* ahead = record_ahead(k + kTextsAhead)) {
      __builtin_prefetch(ahead->item_id.data());
      __builtin_prefetch(ahead->parent_id.data());
      if (ahead->path) __builtin_prefetch(ahead->path->data());
      if (ahead->content_version) __builtin_prefetch(ahead->content_version->data());
      if (ahead->etag) __builtin_prefetch(ahead->etag->data());
    }
    const std::string_view key = kept[k].key;
    const PropfindEntry& e = *kept[k].entry;
    const std::string_view path = paths[k];
    // The index refers to records of `map`, which this merge may change.
    const auto hit = index.find_record(path, e.is_dir);
    ItemRecord* r = hit ? const_cast<ItemRecord*>(hit->record) : nullptr;
    if (r == nullptr) {
      id = webdav_item_id(parent_path, key);
      auto it = map.find(id);
      if (it == map.end()) {
        ItemRecord fresh;
        write_record(fresh, id, path, container_id, key, e, default_time);
        it = map.emplace(id, std::move(fresh)).first;
        index.insert(it->first, it->second);
        written.insert(&it->second);
        continue;
      }
      r = &it->second;
    } else {
      id.assign(hit->id);
    }
    const bool retype = r->is_dir != e.is_dir;
    if (retype) {
      if (scope == MergeScope::additions_and_updates) continue;  // the full merge retypes it
      retyped.push_back(id);
    }
    // The index keeps its pair when the path and the flag stay.
    const bool same_pair = !retype && r->path && *r->path == path;
    if (!same_pair) index.remove(*r);
    write_record(*r, id, path, container_id, key, e, default_time);
    if (!same_pair) {
      if (auto it = map.find(id); it != map.end()) index.insert(it->first, *r);
    }
    written.insert(r);
  }
  if (scope != MergeScope::full) return;
  std::vector<std::string> vanished;
  if (survey != nullptr) {
    for (ItemMap::value_type* node : survey->children) {
      if (!written.contains(&node->second)) vanished.push_back(node->first);
    }
  } else {
    for (auto& [rid, record] : map) {
      if (record.parent_id == container_id && !written.contains(&record)) vanished.push_back(rid);
    }
  }
  if (survey != nullptr) {
    // Everything below is found while the vanished records are still in the map.
    std::vector<std::string> tops = vanished;
    tops.insert(tops.end(), retyped.begin(), retyped.end());
    for (const std::string& rid : vanished) {
      auto it = map.find(rid);
      index.remove(it->second);
    }
    remove_below_surveyed(map, index, tops, container_id, *survey, written);
    for (const std::string& rid : vanished) map.erase(rid);
    return;
  }
  for (const std::string& rid : vanished) {
    auto it = map.find(rid);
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
  std::vector<std::string> keys;
  const std::vector<KeptEntry> kept = kept_entries(entries, keys);
  if (kept.empty()) return;
  const ChildPaths paths(parent_path, kept);
  merge_kept_entries(map, index, parent_path, container_id, kept, paths, default_time, scope, nullptr);
}

void webdav_merge_listing_indexed(ItemMap& map, std::string_view parent_path, std::string_view container_id,
                                  const std::vector<PropfindEntry>& entries, double default_time,
                                  MergeScope scope) {
  std::vector<std::string> keys;
  const std::vector<KeptEntry> kept = kept_entries(entries, keys);
  if (kept.empty()) return;
  const ChildPaths paths(parent_path, kept);
  // Only the children's own paths are looked up: index just the records that share the
  // children's common path prefix.
  std::string_view prefix = paths[0];
  for (size_t k = 1; k < kept.size(); ++k) {
    const std::string_view path = paths[k];
    size_t common = 0;
    const size_t most = std::min(prefix.size(), path.size());
    while (common < most && prefix[common] == path[common]) ++common;
    prefix = prefix.substr(0, common);
  }
  // One pass over the map: the index below the prefix, the folder's children and where
  // every record hangs.
  ItemPathIndex index;
  index.reserve(kept.size() + kept.size() / 8);
  MapSurvey survey;
  survey.parents.reserve(map.size());
  std::string spare;
  for (auto& node : map) {
    const ItemRecord& record = node.second;
    if (record.path && ItemPathIndex::canonical_view(*record.path, spare).starts_with(prefix)) {
      index.insert(node.first, record);
    }
    if (record.parent_id == container_id) survey.children.push_back(&node);
    survey.parents.emplace_back(id_fingerprint(record.parent_id), &node);
  }
  merge_kept_entries(map, index, parent_path, container_id, kept, paths, default_time, scope, &survey);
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
