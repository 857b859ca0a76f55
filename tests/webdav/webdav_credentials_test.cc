// A drive's credentials come from the credential store and sign in at a real server.
#include "webdav/webdav_credentials.h"

#include <memory>

#include "os/credentials/credential_backend.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/apache_server.h"
#include "webdav/webdav_namespace.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::ApacheServer;

// GoogleTest builds a new fixture for each test, so passwords and the fail_all switch set in one
// test do not reach the next.
class WebdavCredentialsTest : public ::testing::Test {
 protected:

  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
};

TEST_F(WebdavCredentialsTest, TheStoredPasswordSignsTheDriveIn) {
  std::string error;
  auto server = ApacheServer::start(error);
  ASSERT_NE(server, nullptr) << "the Apache WebDAV server did not start: " << error;

  Drive drive;
  drive.id = "drive_webdav_1";
  drive.type = "webdav";
  drive.server_url = server->dav_url();
  drive.username = ApacheServer::kUser;
  // The password is stored with two spaces before it and a newline after it. The check below
  // expects the bare password, so the blanks must be gone by the time the credentials are read.
  ASSERT_TRUE(drive_password_set(*store_, drive.id, std::string("  ") + ApacheServer::kPassword + "\n").ok());

  auto credentials = webdav_drive_credentials(*store_, drive);
  ASSERT_TRUE(credentials.ok()) << credentials.error();
  EXPECT_EQ(credentials->username, ApacheServer::kUser);
  EXPECT_EQ(credentials->password, ApacheServer::kPassword);
  EXPECT_TRUE(webdav_propfind_exists(*drive.server_url, credentials->username, credentials->password,
                                     "/")
                  .ok());
}

TEST_F(WebdavCredentialsTest, MissingPasswordsAndStoreFailures) {
  Drive drive;
  drive.id = "drive_webdav_2";
  // Nothing was stored under this id, which is reported as its own error.
  auto missing = webdav_drive_credentials(*store_, drive);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing_password");

  // The drive and the call stay the same and only the backend now fails. The error must change
  // too, so that a broken store is not taken for a password nobody entered.
  store_->fail_all(true);
  auto broken = webdav_drive_credentials(*store_, drive);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "keychain_error");
}

}  // namespace
}  // namespace kelvo::webdav
