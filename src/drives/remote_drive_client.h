// What the drive commands ask of the client of remote drives (the WebDAV client, which
// lives above the drives): whether a drive can be reached, the listing and search of a
// mounted WebDAV drive's folders, and the listings a WebDAV mount makes.
//
// The application installs the client in the services
// (`services.provide<RemoteDriveClient>(...)`, see webdav/webdav_drive_client.h).
// Without one, a mount sets no status, a WebDAV search finds nothing and a WebDAV
// listing answers "not_supported".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "drives/directory_commands.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

// Bounds of a listing of a drive's tree: it stops listing after `deadline`, and as soon
// as `stop_requested` (polled before each folder's listing) answers true. The client
// adds its own cap on the records it keeps.
// How long a mount's first listing, or one folder's listing asked for by a page, waits
// for a remote server, all its requests together: a server that never answers holds
// the page no longer than this (the listing then fails as the server could not be
// reached, "connection_failed", which the page says).
inline constexpr std::chrono::seconds kRemoteWaitLimit{15};

struct RemoteCrawlBounds {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> stop_requested;
};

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
  // client that cannot list; "connection_failed" too when the server has not answered
  // within kRemoteWaitLimit). `root` is the data root. Called with the I/O lock held.
  virtual Result<std::vector<DirectoryEntry>> list_folder(CredentialBackend&, const std::filesystem::path&,
                                                          const Drive&, std::string_view) const {
    return failure("not_supported");
  }

  // ---- Mounting a WebDAV drive ----

  // Empties the drive's remote listing kept under data root `root` (its item store and
  // listing files). The file system's code on failure; "invalid_drive_id" for an id
  // not of the generated form. A client that keeps no listing has nothing to reset.
  virtual IoStatus reset_listing(const std::filesystem::path&, const Drive&) const { return {}; }

  // Lists the drive's tree from its mount point down to `max_depth` folders (the mount
  // point is depth 0) into its item store under `root`, with the drive's password from
  // `credentials`. A crawl cut short by `bounds` keeps what it had found, one stopped
  // by `stop_requested` saves nothing ("cancelled"). The credential codes, "invalid_server_url", or
  // the mount point's listing code (the store then stays as it was). Blocks; takes the
  // drive's item-store lock only. "not_supported" from a client that cannot list.
  virtual IoStatus bootstrap_items(CredentialBackend&, const std::filesystem::path&, const Drive&, uint32_t,
                                   const RemoteCrawlBounds&) const {
    return failure(IoError::with_message(IoErrorKind::unsupported, "not_supported"));
  }
};

}  // namespace kelvo
