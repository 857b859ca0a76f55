// What the drive commands ask of the client of remote drives (the WebDAV client, which
// lives above the drives): whether a drive can be reached, and the listing and search
// of a mounted WebDAV drive's folders.
//
// The application installs the client in the services
// (`services.provide<RemoteDriveClient>(...)`, see webdav/webdav_drive_client.h).
// Without one, a mount sets no status, a WebDAV search finds nothing and a WebDAV
// listing answers "not_supported".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "drives/directory_commands.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

class RemoteDriveClient {
 public:
  virtual ~RemoteDriveClient() = default;

  // Whether `drive` can be reached, by its stored type (a local folder exists, a
  // WebDAV server answers for its folder with `password`); the failure is an error
  // code. Blocks; changes nothing.
  virtual Status probe_connection(const Drive& drive, const std::optional<std::string>& password) const = 0;

  // The entries below the mounted WebDAV drive `drive` that match `words` (split and
  // lower-cased), in the order found, listed with the drive's password from
  // `credentials`, within a bounded time (what was found when the bound is reached).
  // When the drive's root cannot be listed, that listing's code; deeper folders that
  // cannot be listed are passed over. `root` is the data root. Called with the I/O
  // lock held.
  virtual Result<std::vector<DirectoryEntry>> search_drive(CredentialBackend& credentials,
                                                           const std::filesystem::path& root, const Drive& drive,
                                                           const std::vector<std::string>& words) const = 0;

  // The entries of the folder at `folder_path` (drive-relative, "" for the root) of the
  // mounted WebDAV drive `drive`, as its server lists them now (the client keeps its
  // own record of them): names beginning with "." left out, folders first, then by
  // lower-cased name. The failure is the client's error code ("not_supported" from a
  // client that cannot list). `root` is the data root. Called with the I/O lock held.
  virtual Result<std::vector<DirectoryEntry>> list_folder(CredentialBackend&, const std::filesystem::path&,
                                                          const Drive&, std::string_view) const {
    return failure("not_supported");
  }
};

}  // namespace kelvo
