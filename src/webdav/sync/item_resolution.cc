/*
 * Refreshes one folder: the stored map turns the id into a path, the path is listed, and the
 * listing is merged back under the same id. The map loaded here serves only to find the path, as
 * merge_folder_into_store loads the store again under its lock after the requests are done. The
 * entry points that take a credential backend fetch the password first and then go through
 * webdav_resolve_item. The search by remote path runs the chain sync before it looks, so that the
 * folder can have a record to be found.
 */
#include "webdav/sync/item_resolution.h"

#include <vector>

#include "base/utf8.h"
#include "webdav/items/item_store.h"
#include "webdav/items/listing_merge.h"
#include "webdav/streaming_listing.h"
#include "webdav/sync/chain_sync.h"
#include "webdav/sync/folder_listing.h"
#include "webdav/sync/folder_store_merge.h"
#include "webdav/sync/item_lookup.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::webdav {
namespace {

std::string_view resolution_trim_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// The server address and user name every refresh needs.
IoStatus check_drive_address(const Drive& drive) {
  // Both are tested before any request, because remote_folder_access would turn a missing value
  // into an empty string and the lack would no longer show.
  if (!drive.server_url) return failure(sync_error(IoErrorKind::invalid_input, "invalid_server_url"));
  if (!drive.username) return failure(sync_error(IoErrorKind::invalid_input, "auth_failed"));
  return {};
}

}  // namespace

IoStatus webdav_resolve_item(const std::filesystem::path& data_root, const Drive& drive,
                             std::string_view container_id, std::string_view password,
                             std::optional<ListingHint> hint) {
  if (!is_webdav_drive(drive)) return {};
  if (auto checked = check_drive_address(drive); !checked.ok()) return checked;
  // One time is taken for the whole refresh, so the streamed apply and the final merge give
  // entries without a time the same value.
  const double default_time = sync_default_time();
  const RemoteFolderAccess access = remote_folder_access(drive, std::string(password));

  auto map = items_store_load_domain(data_root, drive.id);
  if (!map.ok()) return std::move(map).take_failure();
  auto target = item_lookup(*map, container_id);
  if (!target.ok()) return std::move(target).take_failure();
  // The chain sync can change the store, so the map and the target are both read again after it.
  // `path` is a view into the old target and must not be used once `target` is assigned below. The
  // root container has an empty path and skips this step.
  if (const std::string_view path = trim_folder_path(target->path); !path.empty()) {
    auto chained = webdav_chain_sync_missing_folder(data_root, drive, path, access);
    if (!chained.ok()) return chained;
    map = items_store_load_domain(data_root, drive.id);
    if (!map.ok()) return std::move(map).take_failure();
    target = item_lookup(*map, container_id);
    if (!target.ok()) return std::move(target).take_failure();
  }
  std::string folder = target->path;

  IoResult<std::vector<PropfindEntry>> listed = std::vector<PropfindEntry>();
  if (hint) {
    // The streamed listing applies entries under the same folder path and id as the final merge.
    // `apply` is passed by pointer and lives only in this block, so it has to outlast the call,
    // which it does here.
    ListingApplyTarget apply{data_root, drive.id, folder, std::string(container_id), default_time,
                             std::move(hint->release)};
    listed = webdav_propfind_listing(access.server_url, access.mount_point, folder, access.username,
                                     access.password, &apply);
  } else {
    listed = webdav_list_folder(access, folder);
  }
  // Only a failure of this first listing ends the refresh. When a later attempt fails, the empty
  // listing already held stays in use.
  if (!listed.ok()) return std::move(listed).take_failure();

  // An empty answer is checked again before it reaches the merge, because a full-scope merge can
  // remove the stored children that the listing lacks.
  if (!listing_has_entries(*listed) && !trim_unicode_whitespace(folder).empty()) {
    auto again = webdav_list_folder(access, folder);
    if (again.ok() && listing_has_entries(*again)) listed = std::move(again);
  }
  if (!listing_has_entries(*listed) && !folder.empty()) {
    for (const std::string& other : target->alternatives) {
      auto tried = webdav_list_folder(access, other);
      if (!tried.ok() || !listing_has_entries(*tried)) continue;
      listed = std::move(tried);
      // The merge must get the path that answered, in canonical form: the alternative "a/c"
      // becomes "/a/c". Later alternatives are not tried once one has entries.
      folder = remote_path_normalize(other);
      break;
    }
  }
  propfind_entries_sort(*listed);
  // The id is known already, so the callback returns it without consulting the map it is handed.
  return merge_folder_into_store(
      data_root, drive.id, folder, [container_id](const ItemMap&) { return std::optional<std::string>(container_id); },
      *listed, default_time);
}

IoStatus webdav_resolve_item_with_password(CredentialBackend& credentials, const std::filesystem::path& data_root,
                                           const Drive& drive, std::string_view container_id) {
  auto password = webdav_sync_password(credentials, drive);
  if (!password.ok()) return std::move(password).take_failure();
  return webdav_resolve_item(data_root, drive, container_id, *password);
}

IoStatus webdav_resolve_item_with_password_for(CredentialBackend& credentials,
                                               const std::filesystem::path& data_root, const Drive& drive,
                                               std::string_view container_id, ListingHint hint) {
  auto password = webdav_sync_password(credentials, drive);
  if (!password.ok()) return std::move(password).take_failure();
  return webdav_resolve_item(data_root, drive, container_id, *password, std::move(hint));
}

IoResult<std::string> webdav_sync_path_with_password(CredentialBackend& credentials,
                                                     const std::filesystem::path& data_root, const Drive& drive,
                                                     std::string_view remote_path) {
  auto password = webdav_sync_password(credentials, drive);
  if (!password.ok()) return std::move(password).take_failure();
  const std::string_view path = resolution_trim_slashes(remote_path);
  // The mount point has a fixed id and needs no search. For a drive that is not WebDAV the refresh
  // succeeds without a request, and the root id is returned all the same.
  if (path.empty()) {
    auto resolved = webdav_resolve_item(data_root, drive, kRootContainerId, *password);
    if (!resolved.ok()) return std::move(resolved).take_failure();
    return std::string(kRootContainerId);
  }
  if (is_webdav_drive(drive)) {
    if (auto checked = check_drive_address(drive); !checked.ok()) return std::move(checked).take_failure();
    auto chained = webdav_chain_sync_missing_folder(data_root, drive, path, remote_folder_access(drive, *password));
    if (!chained.ok()) return std::move(chained).take_failure();
  }
  auto map = items_store_load_domain(data_root, drive.id);
  if (!map.ok()) return std::move(map).take_failure();
  // The slashes were trimmed above and one is put back to match the canonical form: "a/b/" is
  // searched for as "/a/b". Records of files and records without a stored path are passed over,
  // and the first folder that matches is taken.
  const std::string wanted = "/" + std::string(path);
  std::optional<std::string> folder_id;
  for (const auto& [id, record] : *map) {
    if (record.is_dir && record.path && remote_path_normalize(*record.path) == wanted) {
      folder_id = id;
      break;
    }
  }
  if (!folder_id) return failure(sync_error(IoErrorKind::not_found, "item_not_found"));
  auto resolved = webdav_resolve_item(data_root, drive, *folder_id, *password);
  if (!resolved.ok()) return std::move(resolved).take_failure();
  return std::move(*folder_id);
}

}  // namespace kelvo::webdav
