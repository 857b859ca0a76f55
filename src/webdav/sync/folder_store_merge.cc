#include "webdav/sync/folder_store_merge.h"

#include <unordered_map>

#include "webdav/items/item_store.h"
#include "webdav/items/item_store_lock.h"
#include "webdav/items/listing_cache.h"
#include "webdav/items/listing_merge.h"

namespace kelvo::webdav {
namespace {

// The folder flags of the children of `container_id`, by id.
std::unordered_map<std::string, bool> children_of(const ItemMap& map, std::string_view container_id) {
  std::unordered_map<std::string, bool> children;
  for (const auto& [id, record] : map) {
    if (record.parent_id == container_id) children.emplace(id, record.is_dir);
  }
  return children;
}

// True when merging turned `before` (the container's children then, of a map of
// `size_before` records) into the children of `map` without removing, retyping or
// moving in any record: every earlier child is still there with its flag, and the
// map grew by exactly the new children.
bool only_the_folder_changed(const ItemMap& map, std::string_view container_id,
                             const std::unordered_map<std::string, bool>& before, size_t size_before) {
  const std::unordered_map<std::string, bool> after = children_of(map, container_id);
  size_t added = 0;
  for (const auto& [id, is_dir] : after) {
    if (!before.contains(id)) ++added;
  }
  for (const auto& [id, is_dir] : before) {
    auto now = after.find(id);
    if (now == after.end() || now->second != is_dir) return false;
  }
  return map.size() == size_before + added;
}

}  // namespace

IoStatus merge_folder_into_store(const std::filesystem::path& data_root, std::string_view drive_id,
                                 std::string_view parent_path,
                                 const std::function<std::optional<std::string>(const ItemMap&)>& container_of,
                                 const std::vector<PropfindEntry>& entries, double default_time) {
  auto store_file = items_store_path(data_root, drive_id);
  if (!store_file.ok()) return std::move(store_file).take_failure();
  auto lock = item_store_lock(data_root, drive_id);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto map = detail::items_store_load_domain_locked(*store_file);
  if (!map.ok()) return std::move(map).take_failure();
  const std::optional<std::string> container = container_of(*map);
  if (!container) return {};
  const auto before = children_of(*map, *container);
  const size_t size_before = map->size();
  webdav_merge_listing_indexed(*map, parent_path, *container, entries, default_time);
  if (is_listing_container_id(*container) && only_the_folder_changed(*map, *container, before, size_before)) {
    return detail::items_store_save_with_folder_listing_locked(data_root, drive_id, *container, *map);
  }
  return detail::webdav_write_listing_locked(data_root, drive_id, *map);
}

}  // namespace kelvo::webdav
