// From hrefs to child names: URL paths, decoding, normalisation and the child rule.
#include "webdav/multistatus_href.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::webdav {
namespace {

const std::string kCafeNfc = "caf\xC3\xA9";     // é precomposed
const std::string kCafeNfd = "cafe\xCC\x81";    // e + U+0301

TEST(MultistatusHrefTest, HrefToChildName) {
  struct Case {
    std::string href;  // decoded href path
    std::string base;  // normalised base path
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      // the folder itself, with or without "/", under the server's prefix or without it
      {"/dav/Photos/2024/", "/dav/Photos/2024", std::nullopt},
      {"/dav/Photos/2024", "/dav/Photos/2024", std::nullopt},
      {"/prefix/dav/Photos/2024/", "/dav/Photos/2024", std::nullopt},
      {"/dav/files/u/Photos/", "/remote.php/dav/files/u/Photos", std::nullopt},
      // plain children
      {"/dav/Photos/2024/a.jpg", "/dav/Photos/2024", "a.jpg"},
      {"/dav/Photos/2024/Trip/", "/dav/Photos/2024", "Trip"},
      {"/remote.php/dav/files/u/Photos/a.jpg", "/remote.php/dav/files/u/Photos", "a.jpg"},
      {"/dav/files/u/Photos/a.jpg", "/remote.php/dav/files/u/Photos", "a.jpg"},
      // deeper hrefs name the child they lie under; relative ones are taken from the
      // folder; hrefs outside the folder are dropped
      {"/Photos/sub/x.jpg", "/Photos", "sub"},
      {"sub/c.txt", "/Photos", "sub"},
      {"loose.txt", "/Photos", "loose.txt"},
      {"../Other/y.jpg", "/Photos", std::nullopt},
      {"/Other/y.jpg", "/Photos", std::nullopt},
      {"/x.txt", "/dav/Photos", std::nullopt},
      {"/dav/x.txt", "/dav/Photos", std::nullopt},
      {"/dav/Photoshop/x.txt", "/dav/Photos", std::nullopt},
      {"/etc/passwd", "/dav/Photos", std::nullopt},
      // the server root as the folder
      {"/a/b.txt", "/", "a"},
      {"/", "/", std::nullopt},
      // decomposed names come out in NFC and then compare equal to the base
      {"/dav/" + kCafeNfd + "/x.txt", "/dav/" + kCafeNfc, "x.txt"},
      {"/dav/" + kCafeNfd + "/", "/dav/" + kCafeNfc, std::nullopt},
      {"/dav/Photos/" + kCafeNfd + ".jpg", "/dav/Photos", kCafeNfc + ".jpg"},
      // "." and ".." are never names, also as a single segment
      {"/dav/Photos/..", "/dav/Photos", std::nullopt},
      {"/dav/Photos/.", "/dav/Photos", std::nullopt},
      {"..", "/Photos", std::nullopt},
      {"/.", "/", std::nullopt},
      // control characters: the entry is dropped
      {std::string("/dav/Photos/a\0b", 14), "/dav/Photos", std::nullopt},
      {"/dav/Photos/a\tb", "/dav/Photos", std::nullopt},
      {"/dav/Photos/a\x7F", "/dav/Photos", std::nullopt},
      {"/dav/Photos/a\xC2\x9F", "/dav/Photos", std::nullopt},
      {"/dav/Photos/a\xC2\xA0" "b", "/dav/Photos", "a\xC2\xA0" "b"},  // no-break space is no control
      {"/dav/Photos/bad\x01/x", "/dav/Photos", std::nullopt},  // the child it lies under
      {"/other/bad\x01/x", "/dav/Photos", std::nullopt},       // outside the folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href + " under " + c.base);
    EXPECT_EQ(webdav_href_to_relative_path(c.href, c.base), c.name);
  }
}

TEST(MultistatusHrefTest, ServerPrefixSegments) {
  struct Case {
    std::vector<std::string> segments;
    bool prefix;
  };
  const std::vector<Case> cases = {
      {{"remote.php", "dav"}, true},  {{"DAV", "x"}, true},         {{"webdav", "x"}, true},
      {{"index.PHP", "x"}, true},     {{"myNextCloud", "x"}, true}, {{"owncloud9", "x"}, true},
      {{"dav"}, false},               {{"files", "dav"}, false},    {{"davx", "y"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments.front());
    EXPECT_EQ(webdav_is_server_prefix_segment(c.segments), c.prefix);
  }
}

TEST(MultistatusHrefTest, OnlyHrefsOfTheListedServerCount) {
  struct Case {
    std::string href;
    std::string origin;
    bool same;
  };
  const std::vector<Case> cases = {
      // paths, absolute or relative, belong to the listed server
      {"/dav/a.txt", "http://127.0.0.1:8080", true},
      {"a.txt", "http://127.0.0.1:8080", true},
      {"/dav/a.txt", "", true},
      // the same scheme, host and port, written differently
      {"http://127.0.0.1:8080/dav/a.txt", "http://127.0.0.1:8080", true},
      {"HTTP://LOCALHOST/dav/", "http://localhost", true},
      {"http://localhost:80/dav/", "http://localhost", true},
      {"https://h.example/dav/", "https://h.example:443", true},
      {"//h.example/dav/a", "https://h.example", true},
      {"http://u:p@h.example/a", "http://h.example", true},
      {"http://[::1]:9/a", "http://[::1]:9", true},
      {"http://h.example\\@evil.example/a", "http://h.example", true},  // "\\" ends the host
      {"http:\\\\h.example\\a", "http://h.example", true},
      // another host, port or scheme
      {"https://files.example.com/dav/Folder/plain.txt", "http://127.0.0.1:8080", false},
      {"http://127.0.0.1/dav/a", "http://127.0.0.1:8080", false},
      {"https://127.0.0.1:8080/dav/a", "http://127.0.0.1:8080", false},
      {"//evil.example/dav/a", "http://h.example", false},
      {"http://h.example.evil.example/a", "http://h.example", false},
      {"http://evil.example\\@h.example/a", "http://h.example", false},
      {"ftp://h.example/a", "http://h.example", false},
      {"file:///etc/passwd", "http://h.example", false},
      {"mailto:x@h.example", "http://h.example", false},
      {"http://h.example:99999/a", "http://h.example", false},
      {"http:///a", "http://h.example", false},
      {"http://h.example/a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href + " from " + c.origin);
    EXPECT_EQ(href_has_origin(c.href, c.origin), c.same);
  }
}

TEST(MultistatusHrefTest, UrlPathOfAnHref) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/dav/a.jpg", "/dav/a.jpg"},
      {"HTTP://h.example:8080/dav/a%20b.jpg?x=1#f", "/dav/a%20b.jpg"},
      {"http://u:p@h.example/dav/./x/../y/", "/dav/y/"},
      {"http://h.example/dav/a b\"c", "/dav/a%20b%22c"},
      {"http://h.example/dav/caf\xC3\xA9", "/dav/caf%C3%A9"},
      {"http://h.example/dav/%2e%2E/z", "/z"},
      {"http://h.example", "/"},
      {"http://h.example\\dav\\a.txt", "/dav/a.txt"},
      {"http://[::1]:80/x", "/x"},
      // not absolute URLs, or ones that do not parse: unchanged
      {"/dav/a.jpg", "/dav/a.jpg"},
      {"a/b:c", "a/b:c"},
      {"http://", "http://"},
      {"http://h.example:99999/x", "http://h.example:99999/x"},
      {"1http://h/x", "1http://h/x"},
  };
  for (const auto& [href, path] : cases) {
    SCOPED_TRACE(href);
    EXPECT_EQ(href_url_path(href), path);
  }
}

TEST(MultistatusHrefTest, PercentDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},
      {"caf%C3%A9", kCafeNfc},
      {"caf%c3%a9", kCafeNfc},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"a+b", "a+b"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},  // a cut sequence is one replacement
      {"%C3%28", "\xEF\xBF\xBD("},
      {"%2541", "%41"},            // decoded once only
      {"&amp;", "&amp;"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_decode_href(in), out);
  }
}

TEST(MultistatusHrefTest, PathNormalisation) {
  EXPECT_EQ(normalize_dav_path("  /dav/Photos/2024//  "), "/dav/Photos/2024");
  EXPECT_EQ(normalize_dav_path("///"), "/");
  EXPECT_EQ(normalize_dav_path(""), "/");
  EXPECT_EQ(normalize_dav_path("/a//b"), "/a//b");
  EXPECT_EQ(normalize_dav_path("/" + kCafeNfd), "/" + kCafeNfc);
  EXPECT_EQ(listing_base_path("/dav/Photos/2024/"), "/dav/Photos/2024");
  EXPECT_EQ(listing_base_path("/dav/caf%C3%A9/"), "/dav/" + kCafeNfc);
  EXPECT_EQ(listing_base_path("/"), "/");
}

TEST(MultistatusHrefTest, UnfoldingRemovesLineBreaksInsideHrefsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<d:href>/a/\r\nb.txt</d:href>\r\n<x>\n</x>", "<d:href>/a/b.txt</d:href>\r\n<x>\n</x>"},
      {"<D:HREF a=\"1\"\n>\n/a\tb\n</D:href>", "<D:HREF a=\"1\"\n>/a\tb</D:href>"},
      {"<lp1:href>x\ny</LP1:href>", "<lp1:href>xy</LP1:href>"},
      {"<g0:href>x\ny</g0:href>", "<g0:href>xy</g0:href>"},
      {"<href>x\ny</href>", "<href>xy</href>"},
      {"<href>x\ny", "<href>xy"},        // unclosed: to the end of the text
      {"<d:href x\ny", "<d:href x\ny"},  // no ">": nothing is an href
      {"<ns0:href>x\ny</ns0:href>", "<ns0:href>x\ny</ns0:href>"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unfold_href_line_breaks(in), out);
  }
}

TEST(MultistatusHrefTest, NormalFormsOfAFolderPath) {
  using Forms = std::vector<std::string>;
  EXPECT_EQ(webdav_path_normal_forms("Photos/2024"), Forms{});
  EXPECT_EQ(webdav_path_normal_forms(" /Photos/2024/ "), Forms{});
  EXPECT_EQ(webdav_path_normal_forms("a//b"), Forms{"a/b"});
  EXPECT_EQ(webdav_path_normal_forms("/" + kCafeNfc + "/x"), Forms{kCafeNfd + "/x"});
  EXPECT_EQ(webdav_path_normal_forms(kCafeNfd), Forms{kCafeNfc});
  EXPECT_EQ(webdav_path_normal_forms("a//" + kCafeNfd), (Forms{"a/" + kCafeNfc, "a/" + kCafeNfd}));
  EXPECT_EQ(webdav_path_normal_forms(" / "), Forms{});
}

}  // namespace
}  // namespace kelvo::webdav
