// The WebDAV client as the drives know it (drives/remote_drive_client.h): the
// connection probe and the folder listing and search of WebDAV drives.
#pragma once

#include "core/services.h"
#include "drives/remote_drive_client.h"

namespace kelvo::webdav {

class WebdavDriveClient final : public RemoteDriveClient {
 public:
  // probe_drive_connection (connection_probe.h).
  Status probe_connection(const Drive& drive, const std::optional<std::string>& password) const override;
  // webdav_search_drive (webdav_directory_search.h).
  Result<std::vector<DirectoryEntry>> search_drive(CredentialBackend& credentials, const std::filesystem::path& root,
                                                   const Drive& drive,
                                                   const std::vector<std::string>& words) const override;
  // webdav_list_drive_folder (webdav_directory_search.h).
  Result<std::vector<DirectoryEntry>> list_folder(CredentialBackend& credentials, const std::filesystem::path& root,
                                                  const Drive& drive, std::string_view folder_path) const override;
};

// Installs the WebDAV client in `services` as their RemoteDriveClient.
void provide_webdav_drive_client(Services& services);

}  // namespace kelvo::webdav
