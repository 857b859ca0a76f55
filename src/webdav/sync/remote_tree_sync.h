// Bringing a WebDAV drive's item store in step with its server: the bootstrap that
// lists the tree from the mount point down, and the folder sync behind the directory
// commands.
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
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"
#include "webdav/items/item_store.h"

namespace kelvo::webdav {

// One child of a synced folder, as the directory commands show it.
struct RemoteDirEntry {
  std::string name;  // the NFC form of the child's name
  std::string path;  // drive-relative, no leading "/"
  bool is_dir = false;
  bool operator==(const RemoteDirEntry&) const = default;
};

// Bounds of a bootstrap. The deep crawl after a mount runs with all of them; the
// shallow one of the mount itself needs none.
struct CrawlBounds {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // stop listing after it
  size_t max_records = kItemStoreMaxRecords;                       // stop once this many are found
  std::function<bool()> stop_requested;                            // polled before each listing
};

// Lists the drive's tree from its mount point down to `max_depth` (the mount point's
// folder is depth 0) and replaces the drive's item store with what was found. Success
// without a request for a drive that is not WebDAV. "invalid_server_url" without a
// server address, "auth_failed" without a user name, "missing_password" /
// "keychain_error" from the credential store. A mount point that cannot be listed
// leaves the stored items as they were and returns that listing's code; a crawl cut
// short by `bounds` (time or records) merges what it found into the stored map without
// removing anything; one stopped by `stop_requested` saves nothing ("cancelled", kind
// interrupted), and so does one whose bounds end it before the mount point is listed
// ("timeout"). A drive id not of the generated form is "invalid_drive_id" before any
// request. Blocks.
IoStatus webdav_bootstrap_items(CredentialBackend& credentials, const std::filesystem::path& data_root,
                                const Drive& drive, uint32_t max_depth, const CrawlBounds& bounds = {});

// The entries of the folder at `folder_path` (trimmed of white space and "/"; empty is
// the mount point) of `drive`, listed from the server: every folder on the path is
// first made known to the store, the listing is merged into it (a store that cannot be
// updated is passed over), names beginning with "." are left out, folders come first,
// then by lower-cased name. Errors: "invalid_server_url", the credential codes,
// "webdav_chain_sync_missing_folder", the listing's codes. With `deadline`, no request
// is sent after it ("timeout" when it has passed before the first) and each request's
// time-outs are cut to what is left. Blocks.
IoResult<std::vector<RemoteDirEntry>> webdav_sync_drive(
    CredentialBackend& credentials, const std::filesystem::path& data_root, const Drive& drive,
    std::string_view folder_path, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace kelvo::webdav
