// The credentials with which the WebDAV client signs in for a drive.
#pragma once

#include <string>

#include "drives/drive_records.h"
#include "base/result.h"
#include "os/credentials/credential_backend.h"

namespace kelvo::webdav {

struct WebdavCredentials {
  std::string username;  // the drive's user name; empty when it has none
  std::string password;  // trimmed; never logged, stored elsewhere or shown
};

// The drive's user name and its password from the credential store (account
// "drive:<id>"). "missing_password" when none (or a blank one) is stored,
// "keychain_error" when the store fails. Sends nothing.
Result<WebdavCredentials> webdav_drive_credentials(CredentialBackend& credentials, const Drive& drive);

}  // namespace kelvo::webdav
