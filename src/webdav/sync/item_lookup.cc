/*
 * Turns an item id into the remote folder path to list, reading only the map it is given.
 * item_lookup prefers a stored path and uses the walk over the parent links for the alternative or
 * as a fallback. The walk returns "" both for the root container and for a broken chain, so
 * item_lookup answers the root first and can then take "" as an error.
 */
#include "webdav/sync/item_lookup.h"

#include "webdav/items/item_identity.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::webdav {
namespace {

// Bounds the walk so that parent links forming a cycle still come to an end.
constexpr int kParentChainMaxSteps = 512;

std::string_view lookup_trim_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

std::string item_path_from_parents(const ItemMap& map, std::string_view item_id) {
  if (item_id == kRootContainerId) return "";
  std::vector<std::string_view> names;
  std::string_view current = item_id;
  for (int step = 0; step < kParentChainMaxSteps && current != kRootContainerId; ++step) {
    auto found = map.find(std::string(current));
    if (found == map.end()) return "";
    names.push_back(found->second.name);
    current = found->second.parent_id;
  }
  std::string path;
  // Names were gathered child first, so they are joined in reverse: c, b, a gives "/a/b/c".
  for (auto name = names.rbegin(); name != names.rend(); ++name) path = remote_child_path(path, *name);
  return path;
}

IoResult<FolderTarget> item_lookup(const ItemMap& map, std::string_view item_id) {
  if (item_id == kRootContainerId) return FolderTarget{};
  auto found = map.find(std::string(item_id));
  if (found == map.end()) return failure(sync_error(IoErrorKind::not_found, "item_not_found"));
  if (!found->second.is_dir) return failure(sync_error(IoErrorKind::invalid_input, "not_directory"));
  FolderTarget target;
  const std::string stored = found->second.path ? remote_path_normalize(*found->second.path) : std::string();
  if (!stored.empty()) {
    target.path = stored;
    const std::string chain = item_path_from_parents(map, item_id);
    const std::string_view chain_trimmed = lookup_trim_slashes(chain);
    // Both sides are compared without outer slashes, so only a real difference adds a second path
    // to try.
    if (!chain_trimmed.empty() && chain_trimmed != lookup_trim_slashes(stored)) {
      target.alternatives.emplace_back(chain_trimmed);
    }
    return target;
  }
  target.path = item_path_from_parents(map, item_id);
  if (target.path.empty()) return failure(sync_error(IoErrorKind::not_found, "item_not_found"));
  return target;
}

}  // namespace kelvo::webdav
