// Keeping a drive's item map in step with what the server lists: the path index that
// keeps known items' ids stable, the deduplication and order of a folder's entries,
// the merge of one folder's listing (adds, updates, and the removal of vanished
// children with their recorded subtrees), and the apply step that loads the stored
// map, merges a listing into it and writes the results back.
//
// A sync merges into the map of items_store_modify (item_store.h): list the folder
// first, then load, merge and save in one locked cycle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "webdav/items/item_record.h"
#include "webdav/multistatus.h"

namespace kelvo::webdav {

// (canonical path, folder flag) -> item id, for one merge; never stored. Records
// without a path have no entry; of two records with one pair the last inserted wins.
// The index refers to the texts of the map's records: while it lives, the map changes
// only through the operations below, which keep the two in step.
class ItemPathIndex {
 public:
  // The index of every record of `map` that has a path.
  static ItemPathIndex build(const ItemMap& map);
  // The index of the records whose canonical path begins with `prefix`: the same answers
  // as `build` for every path that begins with it, at the cost of a scan. `expected`:
  // about how many records will be indexed.
  static ItemPathIndex build_below(const ItemMap& map, std::string_view prefix, size_t expected);

  // Makes room for about `count` pairs.
  void reserve(size_t count);
  // Adds the pair of `record`, which is the record stored in the map under `item_id`.
  void insert(const std::string& item_id, const ItemRecord& record);
  // Removes the pair (canonical path, folder flag) of `record`.
  void remove(const ItemRecord& record);
  // The id recorded for `path` (put into canonical form first; bytes compared exactly)
  // with this folder flag.
  std::optional<std::string> lookup(std::string_view path, bool is_dir) const;
  // As `lookup`, the id as a view of the map's key (valid while that record stays).
  std::optional<std::string_view> find(std::string_view path, bool is_dir) const;
  // The id found as by `find`, with the record stored under it.
  struct Hit {
    std::string_view id;
    const ItemRecord* record;
  };
  std::optional<Hit> find_record(std::string_view path, bool is_dir) const;
  // A hint to the processor to load the slot where (path, is_dir) would be found, for a
  // lookup a little later; changes nothing.
  void prefetch(std::string_view path, bool is_dir) const;

  // The canonical form of `path`, as a view of `path` when it already is canonical,
  // else of a copy kept in `spare`.
  static std::string_view canonical_view(std::string_view path, std::string& spare);

 private:
  // One slot of the open-addressing table (linear probing, tombstones on removal).
  struct Slot {
    uint64_t hash = 0;
    std::string_view path;
    std::string_view id;
    const ItemRecord* record = nullptr;
    enum class State : uint8_t { empty, full, removed } state = State::empty;
    bool is_dir = false;
  };
  static uint64_t hash_of(std::string_view canonical_path, bool is_dir);
  // The slot holding (path, is_dir), or none.
  const Slot* slot_of(std::string_view canonical_path, bool is_dir, uint64_t hash) const;
  void put(std::string_view canonical_path, bool is_dir, std::string_view id, const ItemRecord* record);
  void grow(size_t min_slots);
  std::string_view keep(std::string canonical);

  std::vector<Slot> slots_;  // a power of two long, or empty
  size_t occupied_ = 0;      // full and removed slots
  std::vector<std::unique_ptr<std::string>> owned_;  // canonical forms of non-canonical paths
};

// The entries of a listing kept for merging, each under its key (the NFC form of its
// name), in the order of their first appearance. Of the entries with one key the first
// whose name already is the key wins, else the first; the folder flag plays no part.
std::vector<std::pair<std::string, PropfindEntry>> propfind_entries_dedupe(const std::vector<PropfindEntry>& entries);

// Sorts in place into listing order (listing_sort_order, stable).
void propfind_entries_sort(std::vector<PropfindEntry>& entries);

// True when the deduplicated list is not empty.
bool listing_has_entries(const std::vector<PropfindEntry>& entries);

// Removes every record below `item_id` (by parentId links) from `map` and `index`; the
// record itself stays. Cycles in the links end the walk.
void items_remove_descendants(ItemMap& map, ItemPathIndex& index, std::string_view item_id);

// What a merge may do to the listed folder's recorded children.
enum class MergeScope {
  full,                  // adds, updates, retypes, and removes the children not listed
  additions_and_updates  // adds and updates only: nothing is removed, retyped children wait
};

// Merges the entries of the folder at `parent_path` (item id `container_id`) into
// `map` and `index`. Each kept child gets the id its path is indexed under (else
// webdav_item_id), parent `container_id`, its child path, its NFC name, its size and
// etag, its time or `default_time`, and a content version from its own time. A child
// listed with another folder flag than recorded loses its recorded subtree; children
// not listed lose theirs and their records (full scope). An empty listing changes
// nothing.
void webdav_merge_listing(ItemMap& map, ItemPathIndex& index, std::string_view parent_path,
                          std::string_view container_id, const std::vector<PropfindEntry>& entries,
                          double default_time, MergeScope scope = MergeScope::full);

// webdav_merge_listing with an index built from `map` for this merge.
void webdav_merge_listing_indexed(ItemMap& map, std::string_view parent_path, std::string_view container_id,
                                  const std::vector<PropfindEntry>& entries, double default_time,
                                  MergeScope scope = MergeScope::full);

// Where a streamed listing goes: the drive's files, the listed folder and the time for
// entries without one; `on_applied` runs once, after the first apply of the target.
struct ListingApplyTarget {
  std::filesystem::path data_root;
  std::string drive_id;
  std::string parent_path;
  std::string container_id;
  double default_time = 0;
  std::function<void()> on_applied;
};

// Merges `entries` into the drive's stored map under the drive's store lock and writes
// the store and the folder's listing (full scope: every listing, regenerated). A
// store that cannot be loaded (anything but not found) is left as it is, with its
// error returned; the container id must be of a generated form ("invalid_input").
// Runs the target's `on_applied` once, whatever the outcome.
IoStatus webdav_apply_listing(ListingApplyTarget& target, const std::vector<PropfindEntry>& entries,
                              MergeScope scope);

}  // namespace kelvo::webdav
