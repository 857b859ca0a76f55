// Certificates are checked: a server whose certificate nobody vouches for gets no
// request, so no credentials either.
#include "support/temp_folder.h"
#include "webdav/tls_test_server.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

TEST(WebdavTlsTest, AnUntrustedCertificateFailsBeforeAnyRequest) {
  kelvo::testing::TempFolder folder;
  auto certificate = kelvo::testing::make_test_certificate(folder.path());
  ASSERT_TRUE(certificate) << "openssl could not make a test certificate";

  kelvo::testing::TlsTestServer server(*certificate);
  server.https().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  ASSERT_TRUE(server.start()) << "the loopback https server did not start";

  auto r = webdav_get_bytes(server.origin() + "/", "/", "f", "u", "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "connection_failed");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace kelvo::webdav
