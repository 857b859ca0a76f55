/*
 * Forwards the drive operations to the free functions that do the WebDAV work; the class adds no
 * fields of its own, and its methods are const. What it contributes are limits: a deadline for a
 * single folder listing and a record cap for the crawl. The last function makes one client and
 * hands it both to the service registry and to the seeding object.
 */
#include "webdav/webdav_drive_client.h"

#include <memory>

#include "drives/drive_seeding.h"
#include "webdav/connection_probe.h"
#include "webdav/items/listing_cache.h"
#include "webdav/sync/remote_tree_sync.h"
#include "webdav/webdav_directory_search.h"

namespace kelvo::webdav {

Status WebdavDriveClient::probe_connection(const Drive& drive, const std::optional<std::string>& password) const {
  return probe_drive_connection(drive, password);
}

Result<std::vector<DirectoryEntry>> WebdavDriveClient::search_drive(CredentialBackend& credentials,
                                                                    const std::filesystem::path& root,
                                                                    const Drive& drive,
                                                                    const std::vector<std::string>& words) const {
  return webdav_search_drive(credentials, root, drive, words);
}

Result<std::vector<DirectoryEntry>> WebdavDriveClient::list_folder(CredentialBackend& credentials,
                                                                   const std::filesystem::path& root,
                                                                   const Drive& drive,
                                                                   std::string_view folder_path) const {
  // Turns the relative kRemoteWaitLimit into a point on the steady clock, which changes of the
  // wall clock do not move. The parameter defaults to none, so leaving it out would list without a
  // deadline.
  return webdav_list_drive_folder(credentials, root, drive, folder_path,
                                  std::chrono::steady_clock::now() + kRemoteWaitLimit);
}

IoStatus WebdavDriveClient::reset_listing(const std::filesystem::path& root, const Drive& drive) const {
  return webdav_listing_cache_reset(root, drive.id);
}

IoStatus WebdavDriveClient::bootstrap_items(CredentialBackend& credentials, const std::filesystem::path& root,
                                            const Drive& drive, uint32_t max_depth,
                                            const RemoteCrawlBounds& bounds) const {
  // The deadline and the stop request come from the caller, while the record cap is fixed here at
  // kItemStoreMaxRecords.
  CrawlBounds crawl;
  crawl.deadline = bounds.deadline;
  crawl.max_records = kItemStoreMaxRecords;
  crawl.stop_requested = bounds.stop_requested;
  return webdav_bootstrap_items(credentials, root, drive, max_depth, crawl);
}

void provide_webdav_drive_client(Services& services) {
  // Both registrations below share ownership of this one client, so seeding lists through the same
  // object that is provided as RemoteDriveClient.
  auto client = std::make_shared<WebdavDriveClient>();
  services.provide<RemoteDriveClient>(client);
  services.provide<DriveSeeding>(std::make_shared<DriveSeeding>(client));
}

}  // namespace kelvo::webdav
