/*
 * Lists a drive's remote folders and brings its item store up to date with them. The bootstrap
 * gathers the tree in a map of its own and writes the store only at the end: it replaces the store
 * after a crawl the bounds did not cut, and merges into it after one they did. The folder sync
 * makes the path known, lists one folder, merges that listing and builds its answer from it. Both
 * fetch the password before any request and pass their deadline on in the access value.
 */
#include "webdav/sync/remote_tree_sync.h"

#include "webdav/items/item_record.h"
#include "webdav/items/listing_cache.h"
#include "webdav/items/listing_merge.h"
#include "webdav/sync/chain_sync.h"
#include "webdav/sync/folder_listing.h"
#include "webdav/sync/folder_store_merge.h"
#include "webdav/sync/recursive_listing.h"
#include "webdav/sync/remote_dir_entries.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::webdav {
namespace {

// Merges the listing of the synced folder `folder` into the drive's store. Passed over
// (its error dropped) when the store cannot be loaded or saved, or has no folder
// record for `folder`.
void merge_synced_folder(const std::filesystem::path& data_root, const Drive& drive, std::string_view folder,
                         std::vector<PropfindEntry> entries) {
  const double default_time = sync_default_time();
  // `entries` is the function's own copy, so sorting it leaves the caller's listing as it was.
  propfind_entries_sort(entries);
  // The id is looked up in the map that the merge has loaded under the store lock, so it belongs
  // to the state being changed. With no id the merge writes nothing.
  auto container_of = [folder](const ItemMap& map) -> std::optional<std::string> {
    if (folder.empty()) return std::string(kRootContainerId);
    return ItemPathIndex::build(map).lookup(folder, true);
  };
  (void)merge_folder_into_store(data_root, drive.id, folder, container_of, entries, default_time);
}

}  // namespace

IoStatus webdav_bootstrap_items(CredentialBackend& credentials, const std::filesystem::path& data_root,
                                const Drive& drive, uint32_t max_depth, const CrawlBounds& bounds) {
  if (!is_webdav_drive(drive)) return {};
  if (!drive.server_url) return failure(sync_error(IoErrorKind::invalid_input, "invalid_server_url"));
  if (!drive.username) return failure(sync_error(IoErrorKind::invalid_input, "auth_failed"));
  auto password = webdav_sync_password(credentials, drive);
  if (!password.ok()) return std::move(password).take_failure();
  // The drive id names the store's files: refuse a foreign one before any request.
  if (auto store_file = items_store_path(data_root, drive.id); !store_file.ok()) {
    return std::move(store_file).take_failure();
  }
  const double default_time = sync_default_time();
  RemoteFolderAccess access = remote_folder_access(drive, std::move(*password));
  // The deadline works in two places: the crawl tests it between folders through `bounds`, and the
  // access carries it to the requests themselves.
  access.deadline = bounds.deadline;

  ItemMap found;
  CrawlOutcome outcome;
  {
    ItemPathIndex index;
    auto top = webdav_list_children_recursive(found, index, access, "", kRootContainerId, 0, max_depth,
                                              default_time, bounds, outcome);
    // A mount point that cannot be listed says nothing about the tree: keep the store.
    if (!top.ok()) return top;
  }
  // This test comes first, so a stopped crawl saves nothing even when it had already found
  // records.
  if (outcome.stopped) return failure(sync_error(IoErrorKind::interrupted, "cancelled"));
  // The crawl also reports success when its bounds let it list nothing. Without this check the
  // empty map would go on to the store as if it were a result.
  if (outcome.listed_folders == 0) return failure(sync_error(IoErrorKind::timed_out, "timeout"));
  if (!outcome.cut_short) return webdav_write_listing(data_root, drive.id, found);
  // Part of the tree was left unlisted: what is stored there stays.
  return items_store_modify(data_root, drive.id, [&](ItemMap& stored) -> IoResult<bool> {
    // Found records win over stored ones with the same id, and the others stay: stored 1 and 2
    // with found 2 and 3 leaves 1, 2 and 3, with 2 as the crawl saw it.
    for (auto& [id, record] : found) stored.insert_or_assign(id, std::move(record));
    return true;
  });
}

IoResult<std::vector<RemoteDirEntry>> webdav_sync_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path& data_root, const Drive& drive,
                                                        std::string_view folder_path,
                                                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!drive.server_url) return failure(sync_error(IoErrorKind::invalid_input, "invalid_server_url"));
  auto password = webdav_sync_password(credentials, drive);
  if (!password.ok()) return std::move(password).take_failure();
  RemoteFolderAccess access = remote_folder_access(drive, std::move(*password));
  access.deadline = deadline;
  const std::string_view folder = trim_folder_path(folder_path);

  // This has to come before the merge, which looks for a record of the folder and passes the
  // listing over when there is none.
  auto chained = webdav_chain_sync_missing_folder(data_root, drive, folder, access);
  if (!chained.ok()) return std::move(chained).take_failure();
  auto listed = webdav_list_folder(access, folder);
  if (!listed.ok()) return std::move(listed).take_failure();
  // Other drive types are listed and answered in the same way, but this step leaves their store
  // alone.
  if (is_webdav_drive(drive)) merge_synced_folder(data_root, drive, folder, *listed);

  // The answer is made from the listing and not from the store, so it is complete even when the
  // merge was passed over.
  std::vector<RemoteDirEntry> entries = remote_dir_entries(propfind_entries_dedupe(*listed), folder);
  sort_remote_dir_entries(entries);
  return entries;
}

}  // namespace kelvo::webdav
