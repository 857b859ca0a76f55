// Base URLs and item URLs of WebDAV drives.
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

// Folds a result into one string so that a table row can expect either outcome: the URL itself, or
// "error:" and the message, as in "error:invalid_path". The error is read only when the result is
// not ok.
std::string code_or_url(const IoResult<std::string>& r) {
  return r.ok() ? *r : "error:" + r.error().message;
}

// The server is URL text and the mount is plain text. An escape already in the server path stays
// as it is ("a%20b"), while a mount of "a b/c#d" gets its space and # encoded, giving
// "a%20b/c%23d". Scheme and host come out in lower case, and an accepted base ends in exactly one
// slash, even for a mount of "///".
TEST(WebdavUrlTest, BaseUrls) {
  struct Case {
    const char* server;
    const char* mount;
    const char* expected;
  };
  const Case cases[] = {
      {"https://dav.example.com", "/", "https://dav.example.com/"},
      {"  https://dav.example.com/remote  ", "", "https://dav.example.com/remote/"},
      {"https://dav.example.com/remote/", "///", "https://dav.example.com/remote/"},
      {"https://dav.example.com/", " /Projects/ ", "https://dav.example.com/Projects/"},
      {"HTTPS://Dav.Example.COM:8443/a%20b/", "/x", "https://dav.example.com:8443/a%20b/x/"},
      {"http://127.0.0.1:8080/dav", "a b/c#d", "http://127.0.0.1:8080/dav/a%20b/c%23d/"},
      {"https://[::1]:9/", "/", "https://[::1]:9/"},
      {"https://host/with space/", "/", "https://host/with%20space/"},
      {"   ", "/", "error:invalid_server_url"},
      {"", "/", "error:invalid_server_url"},
      {"dav.example.com", "/", "error:invalid_server_url"},
      {"ftp://dav.example.com/", "/", "error:invalid_server_url"},
      {"https://user:pw@dav.example.com/", "/", "error:invalid_server_url"},
      {"https://dav.example.com/?q=1", "/", "error:invalid_server_url"},
      {"https:///path", "/", "error:invalid_server_url"},
      {"https://host:99999/", "/", "error:invalid_server_url"},
      {"https://host/a/../b/", "/", "error:invalid_server_url"},
      {"https://host/", "/a/../b", "error:invalid_mount_point"},
      {"https://host/", ".", "error:invalid_mount_point"},
  };
  for (const Case& c : cases) {
    // The rows share one expectation line, so the trace is what tells which inputs failed.
    SCOPED_TRACE(std::string(c.server) + " | " + c.mount);
    EXPECT_EQ(code_or_url(webdav_base_url(c.server, c.mount)), c.expected);
  }
}

// Item paths are raw names, never URL text: the percent sign in "100%41.txt" becomes %25, so
// decoding once gives the name back. Spaces around a segment are trimmed and empty segments
// dropped, but a segment of spaces alone is refused. Only a whole segment of "." or ".." is an
// error, so "..name.." passes.
TEST(WebdavUrlTest, ItemUrlsEncodeEveryNameByteForByte) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"a//b/", "https://h/m/a/b"},
      {"/Photos/2024/x.jpg", "https://h/m/Photos/2024/x.jpg"},
      {" a b.txt ", "https://h/m/a%20b.txt"},
      {"  padded /  name ", "https://h/m/padded/name"},
      {"한글.psd", "https://h/m/%ED%95%9C%EA%B8%80.psd"},
      {"100%41.txt", "https://h/m/100%2541.txt"},
      {"what?#.txt", "https://h/m/what%3F%23.txt"},
      {"back\\slash", "https://h/m/back%5Cslash"},
      {"http:notascheme", "https://h/m/http%3Anotascheme"},
      {"~keep-._", "https://h/m/~keep-._"},
      {"..name..", "https://h/m/..name.."},
      {"", "error:invalid_path"},
      {"///", "error:invalid_path"},
      {"   ", "error:invalid_path"},
      {"a/   /b", "error:invalid_path"},
      {"a/../b", "error:invalid_path"},
      {"./a", "error:invalid_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(code_or_url(webdav_item_url("https://h/", "m", c.path)), c.expected);
  }
  // Errors of the base URL come first.
  EXPECT_EQ(code_or_url(webdav_item_url(" ", "m", "")), "error:invalid_server_url");
  // code_or_url drops the error's kind, so it is checked on the result directly.
  auto bad = webdav_item_url("https://h/", "m", "");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, IoErrorKind::invalid_input);
}

TEST(WebdavUrlTest, FolderPathsAppendBelowAFolderUrl) {
  // BlankSegments decides what "a/  /b" means: skip drops the blank segment, refuse fails the
  // whole path.
  EXPECT_EQ(code_or_url(webdav_append_path("https://h/m/", "/Photos//2024/", BlankSegments::skip)),
            "https://h/m/Photos/2024");
  EXPECT_EQ(code_or_url(webdav_append_path("https://h/m/", "a/  /b", BlankSegments::skip)),
            "https://h/m/a/b");
  EXPECT_EQ(code_or_url(webdav_append_path("https://h/m/", "a/  /b", BlankSegments::refuse)),
            "error:invalid_path");
  // With skip, a path of nothing but blanks leaves the folder URL unchanged instead of failing.
  EXPECT_EQ(code_or_url(webdav_append_path("https://h/m/", " / ", BlankSegments::skip)),
            "https://h/m/");
  EXPECT_EQ(code_or_url(webdav_append_path("https://h/m", "x", BlankSegments::skip)), "https://h/m/x");
}

TEST(WebdavUrlTest, TrailingSlashAndPath) {
  EXPECT_EQ(url_with_trailing_slash("https://h"), "https://h/");
  EXPECT_EQ(url_with_trailing_slash("https://h/a"), "https://h/a/");
  EXPECT_EQ(url_with_trailing_slash("https://h/a/"), "https://h/a/");
  // The slash belongs to the path, so it goes in before the query.
  EXPECT_EQ(url_with_trailing_slash("https://h/a?x=1"), "https://h/a/?x=1");
  // The path keeps its escapes, and a URL without one yields "/".
  EXPECT_EQ(webdav_url_path("https://h:1/a%20b/c/"), "/a%20b/c/");
  EXPECT_EQ(webdav_url_path("https://h"), "/");
}

}  // namespace
}  // namespace kelvo::webdav
