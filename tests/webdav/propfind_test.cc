// Folder listings over HTTP: the folder URL, the exact request, and how answers and
// failures come back. A loopback server of the test's own plays the WebDAV server, so
// that heads, lengths and bodies can be exactly what a case needs.
#include "webdav/propfind.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webdav/loopback_http_stub.h"
#include "webdav/propfind_request.h"
#include "webdav/webdav_limits.h"

namespace kelvo::webdav {
namespace {

using namespace std::chrono_literals;

// Answers each request with `reply`; with `hold_open` the connection then stays open,
// silent (an empty reply with `hold_open` never answers at all).
class CannedServer : public testing::LoopbackHttpStub {
 public:
  // The reply is moved into the handler, which returns a copy for each request, so a server can be
  // asked more than once.
  CannedServer(std::string reply, bool hold_open)
      : LoopbackHttpStub([reply = std::move(reply)](const std::string&) { return std::optional<std::string>(reply); },
                         hold_open) {}

  // The first request received (head and body), waiting up to 30 s for it.
  std::string request() { return first_request(std::chrono::seconds(30)); }
};

// Builds a whole HTTP answer. With declare_length the client knows where the body ends:
// "<html>gone</html>" is announced as 17 bytes. Without it, "Connection: close" makes the end of
// the connection the end of the body.
std::string answer(int status, const std::string& body, bool declare_length = true) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: text/xml\r\n";
  head += declare_length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "Connection: close\r\n";
  return head + "\r\n" + body;
}

// The first response is the listed folder itself, which must not come back as a child; a 3-byte
// file and a subfolder follow. The hrefs start with /dav/Folder/, so tests that parse this body
// must ask for that path.
const std::string kTwoChildren =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
    "<D:response><D:href>/dav/Folder/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/>"
    "</lp1:resourcetype></D:prop></D:propstat></D:response>\n"
    "<D:response><D:href>/dav/Folder/a.txt</D:href><D:propstat><D:prop><lp1:getcontentlength>3"
    "</lp1:getcontentlength></D:prop></D:propstat></D:response>\n"
    "<D:response><D:href>/dav/Folder/Sub/</D:href><D:propstat><D:prop><lp1:resourcetype><D:collection/>"
    "</lp1:resourcetype></D:prop></D:propstat></D:response>\n"
    "</D:multistatus>\n";

// Marks folders with a trailing slash and keeps the order of the entries, so comparisons check
// kind and order along with the names.
std::vector<std::string> names(const std::vector<PropfindEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(PropfindTest, ListingBodyIsTheFixedDocument) {
  // Length and text are both pinned, so even a change of white space in the constant fails here.
  EXPECT_EQ(kPropfindListingBody.size(), 159u);
  EXPECT_EQ(kPropfindListingBody,
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
            "<D:propfind xmlns:D=\"DAV:\">\n"
            "  <D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/></D:prop>\n"
            "</D:propfind>");
}

// The last column holds the expected URL, or the error message when the input is refused.
TEST(PropfindTest, FolderUrls) {
  struct Case {
    std::string server, mount, path;
    std::string url_or_error;
  };
  // Segments are trimmed, empty ones dropped and the rest escaped: "  a b /  c " gives "a%20b/c/".
  // A path is taken as plain names, not as URL text, so "%41" becomes "%2541" and is not read as
  // "A". "." and ".." segments are refused rather than resolved, and the error tells whether the
  // path or the mount point held them.
  const std::vector<Case> cases = {
      {"http://h/dav", "/", "", "http://h/dav/"},
      {"http://h/dav/", "/", "/", "http://h/dav/"},
      {"http://h/", "", "   ", "http://h/"},
      {"http://h/", " /Projects/ ", "/Photos/2024/", "http://h/Projects/Photos/2024/"},
      {"http://h/", "/", "Photos//2024", "http://h/Photos/2024/"},
      {"http://h/", "/", "  a b /  c ", "http://h/a%20b/c/"},
      {"http://h/", "/", "a/   /b", "http://h/a/b/"},
      {"http://h/", "/", "\xEC\x82\xAC\xEC\xA7\x84", "http://h/%EC%82%AC%EC%A7%84/"},
      {"http://h/", "/", "%41#x?y", "http://h/%2541%23x%3Fy/"},
      {"http://h/", "/", "a/../b", "invalid_path"},
      {"http://h/", "/", "./a", "invalid_path"},
      {"   ", "/", "a", "invalid_server_url"},
      {"http://h/", "/../", "a", "invalid_mount_point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " | " + c.mount + " | " + c.path);
    auto url = webdav_folder_url(c.server, c.mount, c.path);
    EXPECT_EQ(url.ok() ? *url : url.error().message, c.url_or_error);
  }
}

TEST(PropfindTest, StatusErrorsNameTheStatus) {
  // A redirect status such as 301 gets the same form of error as the 4xx and 5xx ones.
  for (int status : {301, 401, 403, 404, 500}) {
    IoError e = propfind_status_error(status);
    EXPECT_EQ(e.message, "propfind_http_" + std::to_string(status));
    EXPECT_EQ(e.kind, IoErrorKind::other);
  }
}

TEST(PropfindTest, SendsTheListingRequestAndParsesTheChildren) {
  CannedServer server(answer(207, kTwoChildren), false);
  auto entries = webdav_propfind(server.base() + "/dav", "/", "Folder", "", "");
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  // The body holds three responses but only two children are expected, since the folder's own
  // entry is left out.
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"a.txt", "Sub/"}));
  EXPECT_EQ((*entries)[0].size, 3);

  const std::string request = server.request();
  EXPECT_TRUE(request.starts_with("PROPFIND /dav/Folder/ HTTP/1.1\r\n")) << request;
  // Adding 2 keeps the line end of the last header, so each header can be searched for with a line
  // break on both sides, wherever it stands. The body check below adds 4 to skip the blank line as
  // well.
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 2);
  EXPECT_NE(head.find("\r\nAuthorization: Basic Og==\r\n"), std::string::npos) << head;  // empty user and password
  EXPECT_NE(head.find("\r\nDepth: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/xml; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), kPropfindListingBody);
}

// This call returns the text of the answer without reading it as a listing, so the folder's own
// response is still in it.
TEST(PropfindTest, UnparsedBodyComesBackAsSent) {
  CannedServer server(answer(207, kTwoChildren), false);
  auto body = webdav_propfind_folder(server.base() + "/dav/", "/", "/Folder/", "u", "p");
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, kTwoChildren);
  // Basic authentication joins user and password with a colon and encodes the result as Base64,
  // here for "u" and "p".
  EXPECT_NE(server.request().find("\r\nAuthorization: Basic dTpw\r\n"), std::string::npos);
}

TEST(PropfindTest, AnswersAndTheirOutcomes) {
  struct Case {
    std::string name;
    std::string reply;
    bool hold_open;
    std::string error;  // empty: success
  };
  // The lone byte E9 is not valid UTF-8, as the "<" after it cannot continue the sequence, and
  // such a body counts as a failed connection. The cut answer has a 68-byte head, so 150 bytes
  // carry only 82 of the 537 body bytes declared. The length in the last case is 64 MiB plus one
  // byte: 67108864 + 1.
  const std::vector<Case> cases = {
      {"any 2xx passes", answer(200, kTwoChildren), false, ""},
      {"404", answer(404, "<html>gone</html>"), false, "propfind_http_404"},
      {"401 has no code of its own", answer(401, ""), false, "propfind_http_401"},
      {"500", answer(500, ""), false, "propfind_http_500"},
      {"Latin-1 body", answer(207, "<D:multistatus>caf\xE9</D:multistatus>"), false, "connection_failed"},
      {"body cut short", answer(207, kTwoChildren).substr(0, 150), false, "connection_failed"},
      // Only the head is sent and the connection stays open: reading the body would
      // wait for the time-out, so the declared length must decide on its own.
      {"declared length beyond the cap",
       "HTTP/1.1 207 Multi-Status\r\nContent-Length: 67108865\r\n\r\n", true, "propfind_response_too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, so no reply or open connection carries over to the next.
    CannedServer server(c.reply, c.hold_open);
    // Here the mount point supplies "/dav" instead of the server URL; the request still goes to
    // /dav/Folder/, which the hrefs in the body need.
    auto entries = webdav_propfind(server.base(), "/dav", "Folder", "u", "p");
    if (c.error.empty()) {
      ASSERT_TRUE(entries.ok()) << entries.error().message;
      EXPECT_EQ(names(*entries), (std::vector<std::string>{"a.txt", "Sub/"}));
    } else {
      ASSERT_FALSE(entries.ok());
      EXPECT_EQ(entries.error().message, c.error);
    }
  }
}

TEST(PropfindTest, BodyCapIsSixtyFourMebibytesExactly) {
  std::string at_cap = kTwoChildren;
  // Spaces after the closing tag are allowed in XML, so the padded body still parses to the same
  // two children while its size is exactly the cap.
  at_cap.resize(kPropfindBodyCap, ' ');
  {
    // The declared length equals the cap and must pass: the limit itself is still allowed.
    CannedServer server(answer(207, at_cap), false);
    auto entries = webdav_propfind(server.base(), "/dav", "Folder", "u", "p");
    ASSERT_TRUE(entries.ok()) << entries.error().message;
    EXPECT_EQ(entries->size(), 2u);
  }
  {
    // One byte more, with no declared length: the read itself stops at the cap.
    CannedServer server(answer(207, at_cap + " ", false), false);
    auto entries = webdav_propfind(server.base(), "/dav", "Folder", "u", "p");
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().message, "propfind_response_too_large");
  }
}

TEST(PropfindTest, TransportFailuresAreConnectionFailedNeverTimeout) {
  // Both servers below hold the connection open, so each call ends only through the time-out; a
  // short one keeps the test quick.
  set_webdav_timeout_for_testing(500ms);
  {
    // The empty reply with hold_open means that not even a status line arrives.
    CannedServer silent("", true);
    auto entries = webdav_propfind(silent.base(), "/", "Folder", "u", "p");
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(entries.error().message, "connection_failed");
  }
  {
    // A body that stops arriving before its declared end.
    CannedServer stalled(answer(207, kTwoChildren).substr(0, 200), true);
    // The 200 bytes sent are the 68-byte head and 132 of the 537 body bytes, so the time-out
    // strikes while the body is being read.
    auto body = webdav_propfind_folder(stalled.base(), "/", "Folder", "u", "p");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().message, "connection_failed");
  }
  // Removes the override; the refused connection below does not depend on a short time-out.
  set_webdav_timeout_for_testing(std::nullopt);

  // Finds a port without a listener: binding to port 0 lets the system pick a free one,
  // getsockname() reads its number, and the socket is closed without ever listening.
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);  // nothing listens on that port now
  // The port comes back in network byte order, so ntohs() is needed before it is printed into the
  // URL.
  auto refused = webdav_propfind("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "/", "", "u", "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "connection_failed");
}

// These inputs are refused by their form alone, so no server is started. "a/.." is an error even
// though it would resolve to the root folder.
TEST(PropfindTest, ErrorsBeforeAnyRequest) {
  EXPECT_EQ(webdav_propfind(" ", "/", "a", "u", "p").error().message, "invalid_server_url");
  EXPECT_EQ(webdav_propfind("http://h/", "/", "a/..", "u", "p").error().message, "invalid_path");
  // Credentials never travel over plain http to another host.
  EXPECT_EQ(webdav_propfind_folder("http://files.example.invalid/", "/", "", "u", "p").error().message,
            "insecure_url");
}

}  // namespace
}  // namespace kelvo::webdav
