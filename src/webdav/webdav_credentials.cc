/*
 * Pairs a drive's user name with its stored password, looked up by drive id.
 */
#include "webdav/webdav_credentials.h"

#include "os/credentials/credential_store.h"

namespace kelvo::webdav {

Result<WebdavCredentials> webdav_drive_credentials(CredentialBackend& credentials, const Drive& drive) {
  auto password = drive_password_get(credentials, drive.id);
  if (!password.ok()) return std::move(password).take_failure();
  if (!password.value()) return failure("missing_password");
  // Unwraps the Result and then the optional inside it, so both checks above must come first.
  return WebdavCredentials{drive.username.value_or(""), std::move(**password)};
}

}  // namespace kelvo::webdav
