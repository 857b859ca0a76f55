// Browsing and searching the folder tree of a WebDAV drive for the directory
// commands: one PROPFIND listing per folder, with the drive's stored credentials.
#pragma once

#include <cstddef>
#include <filesystem>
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

// The entries of the folder at `folder_path` (trimmed of white space and of "/" at
// both ends; empty is the drive's root) of `drive`: each child once (the first of
// repeated names), names beginning with "." left out, relative paths from the drive's
// root, folders first then by lower-cased name. Errors, as codes:
// "invalid_server_url" without a server address; "missing_password" or
// "keychain_error" from the credential store (a missing user name is sent as "");
// the listing's codes ("connection_failed", "propfind_http_<status>",
// "insecure_url", "invalid_path", ...). Blocks for the one request.
Result<std::vector<DirectoryEntry>> webdav_list_drive_folder(CredentialBackend& credentials, const Drive& drive, std::string_view folder_path);

// The WebDAV walk of a search: lists the drive's root, then depth first (the most
// recently found folder next) every folder that itself matched `words`, at most 30
// listings in all; stops taking entries once 500 have matched. Entries are tested
// with drive_search_name_matches and returned in the order found. A folder that
// cannot be listed contributes nothing. `root` is the data root (unused by the
// listing itself).
std::vector<DirectoryEntry> webdav_search_drive(CredentialBackend& credentials, const std::filesystem::path& root, const Drive& drive,
                                                const std::vector<std::string>& words);

}  // namespace kelvo::webdav
