/*
 * Walks the path from the top on a loaded copy of the store, lists a parent only where the next
 * folder is unknown, and then repeats those merges on the store itself. The copy lets each level
 * find its parent's id between requests and is dropped at the end. The saved merge starts from the
 * store's records at that moment, not from the copy.
 */
#include "webdav/sync/chain_sync.h"

#include <string>
#include <vector>

#include "webdav/items/item_store.h"
#include "webdav/items/listing_merge.h"
#include "webdav/sync/folder_listing.h"

namespace kelvo::webdav {
namespace {

// One parent listed on the way: its trimmed path and its children in listing order.
struct ListedParent {
  std::string path;
  std::vector<PropfindEntry> entries;
};

// "a//b/" gives "a" and "b". The pieces are views into `path`, whose text must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) segments.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return segments;
}

// The id of the folder at the trimmed `path` of `map`: the root container for "".
std::optional<std::string> folder_id_in(const ItemPathIndex& index, std::string_view path) {
  if (path.empty()) return std::string(kRootContainerId);
  return index.lookup(path, true);
}

}  // namespace

IoStatus webdav_chain_sync_missing_folder(const std::filesystem::path& data_root, const Drive& drive,
                                          std::string_view folder_path, const RemoteFolderAccess& access) {
  if (!is_webdav_drive(drive)) return {};
  const std::string_view target = trim_folder_path(folder_path);
  if (target.empty()) return {};
  auto map = items_store_load_domain(data_root, drive.id);
  if (!map.ok()) return std::move(map).take_failure();
  const double default_time = sync_default_time();
  ItemPathIndex index = ItemPathIndex::build(*map);

  std::vector<ListedParent> listed_parents;
  std::string parent_path;
  std::string parent_id(kRootContainerId);
  for (std::string_view segment : path_segments(target)) {
    std::string child_path = parent_path.empty() ? std::string(segment) : parent_path + "/" + std::string(segment);
    if (!index.lookup(child_path, true)) {
      auto listed = webdav_list_folder(access, parent_path);
      if (!listed.ok()) return std::move(listed).take_failure();
      propfind_entries_sort(*listed);
      // The merge has to update `index` along with the map, since the lookup below reads the same
      // index without rebuilding it.
      webdav_merge_listing(*map, index, parent_path, parent_id, *listed, default_time);
      listed_parents.push_back({parent_path, std::move(*listed)});
    }
    std::optional<std::string> child_id = index.lookup(child_path, true);
    if (!child_id) {
      return failure(sync_error(IoErrorKind::not_found, "webdav_chain_sync_missing_folder"));
    }
    parent_id = std::move(*child_id);
    parent_path = std::move(child_path);
  }
  if (listed_parents.empty()) return {};
  // The listings go into the store as it is now, under its lock.
  return items_store_modify(data_root, drive.id, [&](ItemMap& stored) -> IoResult<bool> {
    for (const ListedParent& parent : listed_parents) {
      // Ids are looked up again because the store may have changed since it was loaded. The index
      // is rebuilt for each parent: when both "a" and "a/b" were unknown, merging the root's
      // listing adds "a", which the next round must find. A parent gone by now is skipped and the
      // others are still merged.
      const std::optional<std::string> id = folder_id_in(ItemPathIndex::build(stored), parent.path);
      if (!id) continue;
      webdav_merge_listing_indexed(stored, parent.path, *id, parent.entries, default_time);
    }
    return true;
  });
}

}  // namespace kelvo::webdav
