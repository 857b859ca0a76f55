// Redirects of https requests, against loopback https servers the client is told to
// trust: followed only within the request's origin (scheme, host and port), so never
// down to plain http and never with the credentials to anyone else.
#include <chrono>
#include <memory>

#include "support/temp_folder.h"
#include "webdav/fault_server.h"
#include "webdav/tls_test_server.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::FaultServer;
using kelvo::testing::RecordedRequest;
using kelvo::testing::TlsTestServer;

// Runs downloads and uploads against servers that answer with redirects, then judges each by the
// client's result and by the requests the servers recorded. The fixture gives two https servers
// one shared certificate, which is also the client's CA file, so TLS succeeds on both and a
// refusal comes from the redirect rule. The CA file and time-out are set through free functions,
// not on a client object, so they outlast a test unless cleared. The last test does without the
// fixture and swaps the CA file per case to exercise the certificate checks themselves.
constexpr const char* kUser = "alice";
constexpr const char* kPass = "pw";
// Base64 of "alice:pw", so it has to change together with kUser and kPass.
constexpr const char* kAuthorization = "Basic YWxpY2U6cHc=";

class WebdavRedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_webdav_timeout_for_testing(std::chrono::seconds(30));
    auto certificate = kelvo::testing::make_test_certificate(folder_.path());
    // Must come before the dereference below. A fatal failure here skips the test body, but
    // TearDown still runs.
    ASSERT_TRUE(certificate) << "openssl could not make a test certificate";
    certificate_ = *certificate;
    set_webdav_ca_file_for_testing(certificate_.cert);
    a_ = std::make_unique<TlsTestServer>(certificate_);
    b_ = std::make_unique<TlsTestServer>(certificate_);
  }
  // Also runs after a failed SetUp, when a_ and b_ may still be null, so it touches nothing but
  // the two overrides.
  void TearDown() override {
    set_webdav_ca_file_for_testing(std::nullopt);
    set_webdav_timeout_for_testing(std::nullopt);
  }
  // Returns void because ASSERT macros leave the enclosing function without a value.
  void start(TlsTestServer& server) {
    ASSERT_TRUE(server.start()) << "a loopback https server did not start";
  }

  // Declared first so that it is destroyed last: the servers go before the folder their
  // certificate was made in.
  kelvo::testing::TempFolder folder_;
  kelvo::testing::TestCertificate certificate_;
  std::unique_ptr<TlsTestServer> a_;
  std::unique_ptr<TlsTestServer> b_;
};

TEST_F(WebdavRedirectTest, AnHttpsRequestIsNeverRedirectedToHttp) {
  FaultServer plain;
  plain.http().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  ASSERT_TRUE(plain.start()) << "the loopback http server did not start";
  const std::string plain_origin = plain.origin();
  // The same listener under a host name, so the refusal is shown not to depend on how the plain
  // address is written.
  const std::string plain_by_name = "http://localhost:" + std::to_string(plain.port());
  // The captured digits become the redirect's status: /to-plain/307 answers 307 with the plain
  // server's /target as its location.
  a_->https().Get(R"(/to-plain/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(plain_origin + "/target", std::stoi(req.matches[1]));
  });
  a_->https().Get("/to-plain-by-name", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_by_name + "/target", 302);
  });
  a_->https().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("trusted", "text/plain");
  });
  start(*a_);

  // The trusted server answers directly, so a failure below is the refused redirect.
  auto direct = webdav_get_bytes(a_->origin() + "/", "/", "f", kUser, kPass);
  ASSERT_TRUE(direct.ok()) << direct.error().message;
  EXPECT_EQ(direct->bytes, "trusted");

  for (const char* path : {"to-plain/301", "to-plain/302", "to-plain/303", "to-plain/307",
                           "to-plain/308", "to-plain-by-name"}) {
    SCOPED_TRACE(path);
    auto r = webdav_get_bytes(a_->origin() + "/", "/", path, kUser, kPass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "connection_failed");
  }
  // The plain server would have answered /target, so an empty list means the client stopped before
  // contacting it.
  EXPECT_TRUE(plain.requests().empty());
  // One direct download plus six redirected ones: each redirect answer was really fetched, and
  // none was retried.
  EXPECT_EQ(a_->requests().size(), 7u);
}

TEST_F(WebdavRedirectTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
  start(*a_);
  start(*b_);
  // Read after both servers have started; the handlers below build their redirect locations from
  // these strings.
  const std::string a_origin = a_->origin();
  const std::string a_by_name = a_->origin("localhost");
  const std::string b_origin = b_->origin();
  for (TlsTestServer* server : {a_.get(), b_.get()}) {
    server->https().Get(R"(/target/.*)", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the path, so a followed redirect proves where it landed through the downloaded
      // bytes.
      res.set_content(req.path, "text/plain");
    });
    server->https().Put(R"(/target/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body, "text/plain");
    });
  }
  // Each redirect names its case in the target's path; the status is the path's last part.
  a_->https().Get(R"(/other-port/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(b_origin + "/target/other-port", std::stoi(req.matches[1]));
  });
  a_->https().Get("/other-host", [&](const httplib::Request&, httplib::Response& res) {
    // Scheme, port and server are unchanged and just the host text differs, which is enough to
    // make it another origin.
    res.set_redirect(a_by_name + "/target/other-host", 302);
  });
  a_->https().Get("/relative", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target/relative", 302);
  });
  a_->https().Get("/absolute", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(a_origin + "/target/absolute", 301);
  });
  a_->https().Get("/default-port-spelled", [&](const httplib::Request&, httplib::Response& res) {
    // The location holds dot segments; the case passes when the server sees the resolved path,
    // /target/spelled.
    res.set_redirect(a_origin + "/target/../target/spelled", 308);
  });

  struct Case {
    const char* path;
    const char* target;  // none: refused, nothing reaches another origin
  };
  const Case cases[] = {
      {"other-port/301", nullptr},
      {"other-port/302", nullptr},
      {"other-port/303", nullptr},
      {"other-port/307", nullptr},
      {"other-port/308", nullptr},
      {"other-host", nullptr},  // the same server, reached as "localhost"
      {"relative", "/target/relative"},
      {"absolute", "/target/absolute"},
      {"default-port-spelled", "/target/spelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = webdav_get_bytes(a_origin + "/", "/", c.path, kUser, kPass);
    if (c.target == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "connection_failed");
      // A refused case has no value to read, so it must not reach the checks below.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->bytes, c.target);
  }
  EXPECT_TRUE(b_->requests().empty()) << "another port was contacted";
  // A followed "other-host" redirect would arrive back at this same server, where b_'s empty list
  // could not reveal it, so a_'s own record is searched.
  for (const RecordedRequest& request : a_->requests()) {
    EXPECT_NE(request.target, "/target/other-host") << "another host name was contacted";
    // Every request that reached origin A carried its credentials.
    EXPECT_EQ(request.header("Authorization"), kAuthorization) << request.target;
  }
}

TEST_F(WebdavRedirectTest, AnUploadRedirectedElsewhereSendsItsBodyNowhere) {
  start(*a_);
  start(*b_);
  const std::string b_origin = b_->origin();
  // Accepts a PUT on any path, so the upload would succeed if the redirect were followed.
  b_->https().Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
  a_->https().Put("/upload", [&](const httplib::Request&, httplib::Response& res) {
    // 307 keeps the method and body, so following it would send the file's bytes again, to b_.
    res.set_redirect(b_origin + "/upload/", 307);
  });
  auto put = webdav_put_bytes(a_->origin() + "/", "/", "upload", kUser, kPass, "the file's bytes");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message, "connection_failed");
  EXPECT_TRUE(b_->requests().empty());
}

// The trusted test certificate replaces only the CA bundle: the server must still
// present a certificate that chains to it and names the host the URL asks for.
TEST(WebdavTlsTrustTest, ATrustedTestCertificateKeepsEveryCheck) {
  kelvo::testing::TempFolder folder;
  auto right = kelvo::testing::make_test_certificate(folder.path(), "right");
  auto wrong_name = kelvo::testing::make_test_certificate(folder.path(), "wrong-name",
                                                          "DNS:elsewhere.invalid");
  auto unrelated = kelvo::testing::make_test_certificate(folder.path(), "unrelated");
  // Checked before the table below dereferences the three results.
  ASSERT_TRUE(right && wrong_name && unrelated) << "openssl could not make test certificates";

  struct Case {
    const char* name;
    const kelvo::testing::TestCertificate* served;
    const kelvo::testing::TestCertificate* trusted;
    bool succeeds;
  };
  // Each failing case breaks one condition: the second is trusted but names another host, the
  // third names the right host but is not the trusted certificate.
  const Case cases[] = {
      {"trusted, right name", &*right, &*right, true},
      {"trusted, another name", &*wrong_name, &*wrong_name, false},
      {"another certificate trusted", &*right, &*unrelated, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case, so its request list starts empty and the counts below belong to this
    // case alone.
    TlsTestServer server(*c.served);
    server.https().Get("/f", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("x", "text/plain");
    });
    ASSERT_TRUE(server.start()) << "the loopback https server did not start";
    set_webdav_ca_file_for_testing(c.trusted->cert);
    auto r = webdav_get_bytes(server.origin() + "/", "/", "f", kUser, kPass);
    // Cleared before the assertions, since a failing ASSERT returns at once and would leave the
    // override set for later tests.
    set_webdav_ca_file_for_testing(std::nullopt);
    if (c.succeeds) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, "connection_failed");
      // The handshake failed before any HTTP request was sent, so the credentials did not leave
      // the client.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace kelvo::webdav
