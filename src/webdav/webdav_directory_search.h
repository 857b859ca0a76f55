// Browsing and searching the folder tree of a WebDAV drive for the directory
// commands: each folder synced from the server into the drive's item store
// (webdav_sync_drive), with the drive's stored credentials.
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

// The WebDAV walk of a search: lists the drive's root, then depth first (the most
// recently found folder next) every folder that itself matched `words`, at most 30
// listings in all and within kWebdavSearchTimeLimit; stops taking entries once 500
// have matched. Entries are tested with drive_search_name_matches and returned in
// the order found; when the time is up, those found so far. When the root cannot be
// listed, the root listing's code; a deeper folder that cannot be listed contributes
// nothing. `root` is the data root (where the item store is).
Result<std::vector<DirectoryEntry>> webdav_search_drive(CredentialBackend& credentials,
                                                        const std::filesystem::path& root, const Drive& drive,
                                                        const std::vector<std::string>& words);

}  // namespace kelvo::webdav
