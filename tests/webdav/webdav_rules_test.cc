// The status rules, header rules, ETag check, time-outs and credentials header.
#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_request.h"

namespace kelvo::webdav {
namespace {

// Checks small functions directly, without a server: mapping statuses to errors, validating header
// values, choosing a time-out and deciding where credentials may go. This helper flattens a
// mapping result to "ok" or its message so that one table can cover successes and failures; error
// kinds are therefore checked separately. Most other tests probe the edges of a rule, pairing the
// last accepted value with the first refused one.
std::string outcome(StatusRule rule, int status) {
  auto r = webdav_map_status(rule, status);
  return r.ok() ? "ok" : r.error().message;
}

TEST(WebdavRulesTest, StatusRulesOfTheOperations) {
  struct Case {
    StatusRule rule;
    int status;
    const char* expected;
  };
  // The same status means different things by rule: 405 is fine for mkcol, "restore_server_denied"
  // for put and "connection_failed" for a probe or conditional request. Likewise 404 is success
  // for both remove rules, since the item is gone either way, but "path_not_found" for probe and
  // head.
  const Case cases[] = {
      {StatusRule::probe, 207, "ok"},
      {StatusRule::probe, 206, "connection_failed"},
      {StatusRule::probe, 201, "connection_failed"},
      {StatusRule::probe, 205, "connection_failed"},
      {StatusRule::probe, 405, "connection_failed"},
      {StatusRule::probe, 401, "auth_failed"},
      {StatusRule::probe, 404, "path_not_found"},
      {StatusRule::move, 201, "ok"},
      {StatusRule::move, 202, "connection_failed"},
      {StatusRule::move, 412, "connection_failed"},
      {StatusRule::mkcol, 405, "ok"},
      {StatusRule::mkcol, 409, "connection_failed"},
      {StatusRule::mkcol, 203, "connection_failed"},
      {StatusRule::remove, 404, "ok"},
      {StatusRule::remove, 207, "ok"},
      {StatusRule::remove, 201, "connection_failed"},
      {StatusRule::remove, 403, "auth_failed"},
      {StatusRule::put, 204, "ok"},
      {StatusRule::put, 405, "restore_server_denied"},
      {StatusRule::put, 409, "connection_failed"},
      {StatusRule::conditional, 412, "conflict"},
      {StatusRule::conditional, 409, "conflict"},
      {StatusRule::conditional, 405, "connection_failed"},
      {StatusRule::conditional, 202, "connection_failed"},
      {StatusRule::conditional_remove, 412, "conflict"},
      {StatusRule::conditional_remove, 404, "ok"},
      {StatusRule::get, 206, "connection_failed"},
      {StatusRule::get, 416, "connection_failed"},
      {StatusRule::ranged, 206, "ok"},
      {StatusRule::ranged, 416, "range_not_satisfiable"},
      {StatusRule::head, 204, "ok"},
      {StatusRule::head, 404, "path_not_found"},
      {StatusRule::head, 302, "connection_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(outcome(c.rule, c.status), c.expected);
  }
  // Called without a rule, so this is the general meaning of 405, apart from the exceptions in the
  // table.
  EXPECT_EQ(webdav_status_error(405).error().kind, IoErrorKind::unsupported);
  EXPECT_EQ(webdav_map_status(StatusRule::conditional, 412).error().kind,
            IoErrorKind::already_exists);
  EXPECT_EQ(webdav_map_status(StatusRule::ranged, 416).error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(webdav_map_status(StatusRule::get, 403).error().kind, IoErrorKind::permission_denied);
  EXPECT_EQ(webdav_map_status(StatusRule::get, 404).error().kind, IoErrorKind::not_found);
}

TEST(WebdavRulesTest, TransportErrorsAreTimeoutOrConnectionFailed) {
  EXPECT_EQ(webdav_transport_error(SendFailure::timeout).message, "timeout");
  EXPECT_EQ(webdav_transport_error(SendFailure::timeout).kind, IoErrorKind::timed_out);
  EXPECT_EQ(webdav_transport_error(SendFailure::connection_failed).message, "connection_failed");
  // Keeps its own message, so callers can tell a refused URL from an unreachable server.
  EXPECT_EQ(webdav_transport_error(SendFailure::insecure_url).message, "insecure_url");
  EXPECT_EQ(webdav_body_error().message, "connection_failed");
}

TEST(WebdavRulesTest, EtagsForIfMatch) {
  EXPECT_TRUE(webdav_check_etag("\"abc\"").ok());
  // A weak tag and a tab inside it both pass; the next line shows that bytes above 0x7F do too.
  EXPECT_TRUE(webdav_check_etag("W/\"a\tb\"").ok());
  EXPECT_TRUE(webdav_check_etag("\"\xC3\xA9\"").ok());
  // Line breaks are refused because the tag is sent back as a header value; other control
  // characters, DEL included, are refused as well.
  for (const char* bad : {"\"a\nb\"", "\"a\rb\"", "\x7f", "\x01"}) {
    auto r = webdav_check_etag(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "invalid_etag");
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
  }
  // The length is given because a plain literal would end at the NUL, leaving just "a" to be
  // checked.
  EXPECT_FALSE(webdav_check_etag(std::string_view("a\0b", 3)).ok());
}

TEST(WebdavRulesTest, ContentLengthAndPrintableHeaders) {
  auto length_of = [](std::string value) {
    ResponseHead head;
    head.headers.push_back({"content-length", std::move(value)});
    return head.content_length();
  };
  EXPECT_EQ(length_of("12"), 12u);
  // One leading plus sign is accepted, but it needs digits after it, and trailing spaces are not
  // trimmed.
  EXPECT_EQ(length_of("+12"), 12u);
  EXPECT_EQ(length_of("12 "), std::nullopt);
  EXPECT_EQ(length_of("+"), std::nullopt);
  EXPECT_EQ(length_of("-1"), std::nullopt);
  // The largest 64-bit value still parses; one more gives no length rather than wrapping to 0.
  EXPECT_EQ(length_of("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(length_of("18446744073709551616"), std::nullopt);
  EXPECT_EQ(ResponseHead{}.content_length(), std::nullopt);

  ResponseHead head;
  head.headers.push_back({"ETag", "\"a\x01\""});
  head.headers.push_back({"X-Tab", "a\tb"});
  EXPECT_TRUE(head.header("etag").has_value());
  // The raw lookup returns the value with its 0x01 byte, while the printable one withholds it. A
  // tab counts as printable.
  EXPECT_FALSE(head.printable_header("ETag").has_value());
  EXPECT_EQ(head.printable_header("x-tab"), std::optional<std::string_view>("a\tb"));
}

TEST(WebdavRulesTest, StreamedUploadTimeOutGrowsWithTheFile) {
  EXPECT_EQ(webdav_put_file_timeout(0).count(), 300);
  // At the rate the 1 GiB line implies, 256 KiB per unit, 10 MiB would get just 40, so the floor
  // of 300 applies.
  EXPECT_EQ(webdav_put_file_timeout(10ull << 20).count(), 300);
  EXPECT_EQ(webdav_put_file_timeout(1ull << 30).count(), 4096);
  // The same rate would give 122880, so the ceiling of 86400 applies.
  EXPECT_EQ(webdav_put_file_timeout(30ull << 30).count(), 86400);
}

TEST(WebdavRulesTest, CredentialsTravelOnlyOverHttpsOrToLoopback) {
  EXPECT_EQ(basic_authorization_value("alice", "pw"), "Basic YWxpY2U6cHc=");
  // Empty credentials still encode the separating colon.
  EXPECT_EQ(basic_authorization_value("", ""), "Basic Og==");
  // The name is encoded as its UTF-8 bytes, and a colon inside the password is kept as it is.
  EXPECT_EQ(basic_authorization_value("한", "p:w"), "Basic 7ZWcOnA6dw==");
  EXPECT_TRUE(url_may_carry_credentials("https://dav.example.com/"));
  EXPECT_TRUE(url_may_carry_credentials("http://127.0.0.1:8080/"));
  EXPECT_TRUE(url_may_carry_credentials("http://localhost/"));
  EXPECT_TRUE(url_may_carry_credentials("http://[::1]:80/"));
  EXPECT_FALSE(url_may_carry_credentials("http://dav.example.com/"));
  // A private network address is not loopback, so plain http is refused there too.
  EXPECT_FALSE(url_may_carry_credentials("http://192.168.1.5/"));
  // Loopback alone is not enough: the scheme counts as well.
  EXPECT_FALSE(url_may_carry_credentials("ftp://127.0.0.1/"));
}

}  // namespace
}  // namespace kelvo::webdav
