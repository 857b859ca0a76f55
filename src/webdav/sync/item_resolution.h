// Refreshing the listing of one known folder item of a WebDAV drive (with retries and
// the other path its parent chain gives), and finding a folder by its remote path:
// what the placeholder drive's queue asks before it downloads, uploads or resolves.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo::webdav {

// What the queue knows of the entry it works on. Its presence makes a refresh stream
// the folder's listing; `release` runs once, when the streamed listing's first apply
// is done (it frees the hint and does nothing else).
struct ListingHint {
  std::function<void()> release;
};

// Lists the folder item `container_id` (kRootContainerId: the mount point) of `drive`
// with `password` and merges the listing into the drive's store, saving it. Success at
// once for a drive that is not WebDAV. First makes every folder on the item's path
// known (webdav_chain_sync_missing_folder); with a hint the listing is the streamed
// one (webdav_propfind_listing, applying its first entries on the way), else
// webdav_list_folder. An empty listing of a folder below the mount point is listed
// once more, then under the item's other path. Errors: "invalid_server_url",
// "auth_failed" (no user name), item_lookup's codes, the store's load and save, the
// chain sync's and the first listing's codes. Blocks.
IoStatus webdav_resolve_item(const std::filesystem::path& data_root, const Drive& drive,
                             std::string_view container_id, std::string_view password,
                             std::optional<ListingHint> hint = std::nullopt);

// The credential step ("keychain_error", "missing_password"), then
// webdav_resolve_item without a hint.
IoStatus webdav_resolve_item_with_password(CredentialBackend& credentials, const std::filesystem::path& data_root,
                                           const Drive& drive, std::string_view container_id);

// The credential step, then webdav_resolve_item with `hint`; when the step fails the
// hint is dropped unused.
IoStatus webdav_resolve_item_with_password_for(CredentialBackend& credentials,
                                               const std::filesystem::path& data_root, const Drive& drive,
                                               std::string_view container_id, ListingHint hint);

// The item id of the folder at `remote_path` ("/" or "": kRootContainerId, after the
// mount point is refreshed): the credential step, the chain sync of the path, the
// folder record whose canonical path is "/" + the path (none: "item_not_found"), then
// webdav_resolve_item of it. Blocks.
IoResult<std::string> webdav_sync_path_with_password(CredentialBackend& credentials,
                                                     const std::filesystem::path& data_root, const Drive& drive,
                                                     std::string_view remote_path);

}  // namespace kelvo::webdav
