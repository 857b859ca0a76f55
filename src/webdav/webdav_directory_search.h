// Browsing and searching the folder tree of a WebDAV drive for the directory
// commands: each folder synced from the server into the drive's item store
// (webdav_sync_drive), with the drive's stored credentials; a search answers from
// that store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drives/directory_commands.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"
#include "base/result.h"

namespace kelvo::webdav {

// Folder listings one search may make, the drive's root included.
inline constexpr size_t kWebdavSearchMaxListings = 30;

// How long one search may walk, all its listings together: the same bound as the
// local walk's. Each listing's own time-out is cut to what is left of it.
inline constexpr std::chrono::seconds kWebdavSearchTimeLimit = kSearchTimeLimit;

// The entries of the folder at `folder_path` (trimmed of white space and of "/" at
// both ends; empty is the drive's root) of `drive`, from webdav_sync_drive under the
// data root `root`: each child once, names beginning with "." left out, relative paths
// from the drive's root, folders first then by lower-cased name. Errors, as codes:
// "invalid_server_url" without a server address; "missing_password" or
// "keychain_error" from the credential store (a missing user name is sent as "");
// "webdav_chain_sync_missing_folder" when a folder on the path is not a folder on the
// server; the listing's codes ("connection_failed", "propfind_http_<status>",
// "insecure_url", "invalid_path", ...); "timeout" when `deadline` has already passed.
// Blocks, with no request sent after `deadline` when one is given.
Result<std::vector<DirectoryEntry>> webdav_list_drive_folder(
    CredentialBackend& credentials, const std::filesystem::path& root, const Drive& drive,
    std::string_view folder_path, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The WebDAV search: names at any depth, from the drive's item store (which the crawl
// after a mount and every listing fill). The root is listed afresh first (when it
// cannot be, its code is the answer); then the store's folders that have no child
// recorded (never listed, or empty), shallowest first, are listed, at most 30 listings
// in all, the root included, and within kWebdavSearchTimeLimit; a folder that cannot
// be listed contributes nothing. Every record of the store then is tested with
// drive_search_name_matches (its NFC name and relative path; names beginning with "."
// left out, and everything below them); the answer is folders first, then by relative
// path, at most 500. `root` is the data root (where the item store is).
Result<std::vector<DirectoryEntry>> webdav_search_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path& root, const Drive& drive,
                                                        const std::vector<std::string>& words);

}  // namespace kelvo::webdav
