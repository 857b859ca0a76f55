#include "webdav/webdav_drive_client.h"

#include <memory>

#include "webdav/connection_probe.h"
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
  return webdav_list_drive_folder(credentials, root, drive, folder_path);
}

void provide_webdav_drive_client(Services& services) {
  services.provide<RemoteDriveClient>(std::make_shared<WebdavDriveClient>());
}

}  // namespace kelvo::webdav
