// Whether a registered drive can be reached: the probe behind the connection test
// and the mount.
//
// Each function blocks its thread (a WebDAV probe for up to 6 seconds) and changes
// nothing: no status, no file, no cache. Failures are error codes.
#pragma once

#include <optional>
#include <string>

#include "drives/drive_records.h"
#include "os/credentials/credential_backend.h"
#include "base/result.h"

namespace kelvo::webdav {

// Probes `drive` by its stored type:
//  - "local", "smb": its localMountPath exists (a folder or a file; nothing is read);
//    a missing path or one that cannot be inspected gives "path_not_found";
//  - "webdav": "invalid_server_url" without a server address, "auth_failed" without
//    a user name, "missing_password" when `password` is absent or blank; then one
//    PROPFIND (Depth 0) of the drive's folder (the mount point, "/" when none), whose
//    error code is the probe's ("auth_failed", "path_not_found", "timeout",
//    "connection_failed", "insecure_url", "invalid_mount_point", ...);
//  - "s3", "sftp": these cannot be probed: "not_supported" when a server address is
//    set, else "invalid_server_url". Nothing is contacted.
// A type that is not one of these gives "invalid_drive_type".
Status probe_drive_connection(const Drive& drive, const std::optional<std::string>& password);

// The blocking part of a connection test: for a WebDAV drive its password from the
// credential store (a failing store: "keychain_error"; no entry: absent), then
// probe_drive_connection. Other types never touch the credential store.
Status test_connection_probe(CredentialBackend& credentials, const Drive& drive);

}  // namespace kelvo::webdav
