/*
 * Crawls a remote tree depth first, keeping the found records in one map and one path index that
 * the whole recursion shares. Each call asks may_list first, lists its folder, merges the children
 * and then descends into the child folders. The outcome is shared too, so a stop noted deep in the
 * tree ends the loops above it.
 */
#include "webdav/sync/recursive_listing.h"

#include <cstdio>
#include <string>

#include "core/data_paths.h"
#include "webdav/items/item_identity.h"
#include "webdav/sync/folder_listing.h"

namespace kelvo::webdav {
namespace {

// Whether the crawl may list one more folder; notes in `outcome` why not.
bool may_list(const ItemMap& map, const CrawlBounds& bounds, CrawlOutcome& outcome) {
  if (outcome.stopped) return false;
  if (bounds.stop_requested && bounds.stop_requested()) {
    outcome.stopped = true;
    return false;
  }
  // The count is tested before a listing and not during the merge: with a limit of 100 and 99
  // records held, one more folder is listed and can take the map past 100.
  if ((bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline) ||
      map.size() >= bounds.max_records) {
    outcome.cut_short = true;
    return false;
  }
  return true;
}

}  // namespace

IoStatus webdav_list_children_recursive(ItemMap& map, ItemPathIndex& index, const RemoteFolderAccess& access,
                                        std::string_view folder_path, std::string_view container_id,
                                        uint32_t depth, uint32_t max_depth, double default_time,
                                        const CrawlBounds& bounds, CrawlOutcome& outcome) {
  if (depth > max_depth) return {};
  if (!may_list(map, bounds, outcome)) return {};
  auto listed = webdav_list_folder(access, folder_path);
  if (!listed.ok()) {
    std::fprintf(stderr, "[sync] failed to list children for %s: %s\n", log_path_label(folder_path).c_str(),
                 io_error_code(listed.error()).c_str());
    // A listing that fails once the deadline has passed counts as cut short, so the caller does
    // not take the crawl for a full one.
    if (bounds.deadline && std::chrono::steady_clock::now() >= *bounds.deadline) outcome.cut_short = true;
    return std::move(listed).take_failure();
  }
  ++outcome.listed_folders;
  // The merge comes before the descent because the lookup below finds the child's id in the index
  // it fills.
  webdav_merge_listing(map, index, folder_path, container_id, *listed, default_time,
                       MergeScope::additions_and_updates);
  for (const auto& [key, entry] : propfind_entries_dedupe(*listed)) {
    if (!entry.is_dir) continue;
    const std::string child_path = remote_child_path(folder_path, entry.name);
    const std::optional<std::string> child_id = index.lookup(child_path, true);
    if (!child_id) continue;
    // A subfolder's failure is logged below and passed over.
    (void)webdav_list_children_recursive(map, index, access, child_path, *child_id, depth + 1, max_depth,
                                         default_time, bounds, outcome);
    if (outcome.stopped) break;
  }
  return {};
}

}  // namespace kelvo::webdav
