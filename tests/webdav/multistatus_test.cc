// The listing parser over real server answers (Apache mod_dav, lighttpd mod_webdav)
// and hand-written answers for its tolerances.
#include "webdav/multistatus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "webdav/multistatus_href.h"

namespace kelvo::webdav {

// Printed by gtest when a comparison of entries fails.
void PrintTo(const PropfindEntry& e, std::ostream* os) {
  *os << "{\"" << e.name << "\", " << (e.is_dir ? "dir" : "file");
  if (e.size) *os << ", size " << *e.size;
  if (e.modified) *os << ", modified " << static_cast<long long>(*e.modified);
  if (e.etag) *os << ", etag " << *e.etag;
  *os << "}";
}

namespace {

std::string data(const std::string& name) {
  // ctest names the source tree; run by hand, this file's own place does.
  const char* env_root = std::getenv("KELVO_SOURCE_DIR");
  const std::filesystem::path root = env_root != nullptr
                                         ? std::filesystem::path(env_root)
                                         : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  const std::filesystem::path p = root / "tests/webdav/data/multistatus" / name;
  if (!std::filesystem::exists(p)) ADD_FAILURE() << "missing test data " << p;
  return kelvo::testing::slurp(p);
}

PropfindEntry file(std::string name, std::optional<int64_t> size = {}, std::optional<double> modified = {},
                   std::optional<std::string> etag = {}) {
  return {std::move(name), false, size, modified, std::move(etag)};
}
PropfindEntry dir(std::string name, std::optional<int64_t> size = {}, std::optional<double> modified = {},
                  std::optional<std::string> etag = {}) {
  return {std::move(name), true, size, modified, std::move(etag)};
}

constexpr double kStamp = 1709634030;  // 2024-03-05 10:20:30 UTC

// The captured folder, as both servers list it; `dir_size` is what a server reports
// as the length of a folder.
std::vector<PropfindEntry> captured_folder(std::optional<int64_t> dir_size) {
  return {
      file("100% done.txt", 1, kStamp),
      dir("Sub folder", dir_size, kStamp),
      file("메모.txt", 2, kStamp),  // stored decomposed, listed in NFC
      dir("사진", dir_size, kStamp),
      file("한글 파일.txt", 1, kStamp),
      file("empty.bin", 0, kStamp),
      file("with space.txt", 1, kStamp),
      file("hash#name.txt", 1, kStamp),
      file("plain.txt", 6, kStamp),
  };
}

// The origin of the listings the stored answers came from.
constexpr std::string_view kDataOrigin = "http://127.0.0.1:8080";

struct ParseCase {
  std::string file;
  std::string request_path;
  std::vector<PropfindEntry> regular;  // webdav_parse_multistatus
  std::vector<PropfindEntry> lenient;  // webdav_lenient_href_scan
};

std::vector<PropfindEntry> names_and_flags(std::vector<PropfindEntry> entries) {
  for (auto& e : entries) e = PropfindEntry{e.name, e.is_dir, {}, {}, {}};
  return entries;
}

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases = {
      // Real answers. The lenient scan finds the same children with their folder flags.
      {"apache_folder_depth1.xml", "/dav/Folder/", captured_folder(std::nullopt),
       names_and_flags(captured_folder(std::nullopt))},
      {"lighttpd_folder_depth1.xml", "/dav/Folder/", captured_folder(4096),
       names_and_flags(captured_folder(4096))},
      {"apache_folder_depth0.xml", "/dav/Folder/", {}, {}},
      {"lighttpd_folder_depth0.xml", "/dav/Folder/", {}, {}},
      {"apache_subfolder_depth1.xml", "/dav/Folder/Sub%20folder/", {file("inner.txt", 1, kStamp)},
       {file("inner.txt")}},
      {"lighttpd_subfolder_depth1.xml", "/dav/Folder/Sub%20folder/", {file("inner.txt", 1, kStamp)},
       {file("inner.txt")}},
      // Apache writes the folder's own href with lower-case escapes.
      {"apache_korean_empty_folder_depth1.xml", "/dav/Folder/%EC%82%AC%EC%A7%84/", {}, {}},
      {"lighttpd_korean_empty_folder_depth1.xml", "/dav/Folder/%EC%82%AC%EC%A7%84/", {}, {}},

      // Without prefixes: the same names and flags, but no property is found.
      {"variant_unprefixed.xml", "/dav/Folder/", {file("plain.txt"), dir("Sub folder")},
       {file("plain.txt"), dir("Sub folder")}},
      // "d:" throughout, entity tags (weak ones too); the folder's href has no "/".
      {"variant_lowercase_prefix.xml",
       "/dav/Folder/",
       {file("plain.txt", 6, kStamp, "\"5e-613e6a1a\""), dir("Sub folder", std::nullopt, std::nullopt, "W/\"77\"")},
       {file("plain.txt"), dir("Sub folder")}},
      // A prefix no server of ours writes is not understood at all.
      {"variant_other_prefix.xml", "/dav/Folder/", {}, {}},
      // CRLF lines, hrefs as full URLs (one on another host: dropped), an href broken
      // over two lines, a tab inside an href (a control character: dropped), dot
      // segments, query and fragment, and the same name precomposed and decomposed
      // (kept twice by the regular parse).
      {"variant_full_urls_folded.xml",
       "/dav/Folder/",
       {file("with space.txt"), file("café.jpg"), file("café.jpg")},
       {file("with space.txt"), file("café.jpg")}},
      // hrefs with and without the server's own prefix.
      {"variant_server_prefix.xml",
       "/remote.php/dav/files/u/Photos/",
       {file("a.jpg", 10), file("b.jpg", 20), dir("Trip")},
       {file("a.jpg"), file("b.jpg"), dir("Trip")}},
      // Statuses are not read; a responsedescription hides its response's href; a
      // self-closing property runs to the next closing tag of its name; odd values
      // give no property; "hrefmap" is passed over; ".." gives nothing; a deeper href
      // names the child it lies under.
      {"variant_odd_statuses.xml",
       "/dav/Folder/",
       {file("repeated.bin", std::nullopt, kStamp), file("odd-values.txt"),
        file("signed.txt", -5, kStamp, "\"q&a\""), file("gone.txt"), file("after-hrefmap.txt"), file("Deep")},
       {file("locked.txt"), file("repeated.bin"), file("odd-values.txt"), file("signed.txt"), file("gone.txt"),
        file("after-hrefmap.txt"), file("Deep")}},
      // Names holding NUL or another control character are dropped; an invalid byte
      // becomes U+FFFD and a "%" without two hex digits stays.
      {"variant_control_names.xml",
       "/dav/Folder/",
       {file("fine name.txt"), file("bad\xEF\xBF\xBD" "byte.txt"), file("keep%zz.txt")},
       {file("fine name.txt"), file("bad\xEF\xBF\xBD" "byte.txt"), file("keep%zz.txt")}},
      // "<response" followed by a line break ends the splitting.
      {"variant_split_stops.xml",
       "/dav/Folder/",
       {file("first.txt")},
       {file("first.txt"), file("second.txt"), file("third.txt")}},
      // No response structure: only the lenient scan finds the children, each once.
      {"variant_lenient.xml", "/dav/Folder/", {}, {file("café.txt"), dir("Album"), file("bare.txt")}},
  };
  return cases;
}

TEST(MultistatusTest, ParsesStoredAnswers) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.file);
    const std::string body = data(c.file);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(webdav_parse_multistatus(body, c.request_path, kDataOrigin), c.regular);
    EXPECT_EQ(webdav_lenient_href_scan(body, listing_base_path(c.request_path), kDataOrigin), c.lenient);
  }
}

TEST(MultistatusTest, ReferencesAndCdataAreDecodedInEveryProperty) {
  struct Case {
    std::string href;   // the href element's text as the server writes it
    std::string props;  // property elements
    std::optional<PropfindEntry> entry;
  };
  const std::string etag = "<lp1:getetag>&quot;e&amp;1&quot;</lp1:getetag>";
  const std::vector<Case> cases = {
      {"/dav/Folder/real&amp;name.psd", "", file("real&name.psd")},
      {"/dav/Folder/a&#38;b&#x26;c&#X26;d.txt", "", std::nullopt},  // "&#X" is no reference
      {"/dav/Folder/a&#38;b&#x26;c.txt", "", file("a&b&c.txt")},
      {"/dav/Folder/&lt;&gt;&quot;&apos;.txt", "", file("<>\"'.txt")},
      {"<![CDATA[/dav/Folder/x<y>&amp;.txt]]>", "", file("x<y>&amp;.txt")},
      {"/dav/Folder/<![CDATA[a]]>-<![CDATA[b]]>.txt", "", file("a-b.txt")},
      {"/dav/Folder/&#x41;&#66;&#xAC00;&#x1F600;.txt", "", file("AB\xEA\xB0\x80\xF0\x9F\x98\x80.txt")},
      {"/dav/Folder/&amp;amp;.txt", "", file("&amp;.txt")},  // decoded once
      {"/dav/Folder/%26amp%3B.txt", "", file("&amp;.txt")},
      // code points XML refuses, control characters and unknown or broken references:
      // the entry is dropped
      {"/dav/Folder/nul&#0;.txt", "", std::nullopt},
      {"/dav/Folder/nul&#x0;.txt", "", std::nullopt},
      {"/dav/Folder/ctl&#1;.txt", "", std::nullopt},
      {"/dav/Folder/lf&#10;.txt", "", std::nullopt},
      {"/dav/Folder/del&#127;.txt", "", std::nullopt},
      {"/dav/Folder/sur&#xD800;.txt", "", std::nullopt},
      {"/dav/Folder/big&#x110000;.txt", "", std::nullopt},
      {"/dav/Folder/big&#99999999999;.txt", "", std::nullopt},
      {"/dav/Folder/nc&#xFFFE;.txt", "", std::nullopt},
      {"/dav/Folder/e&#;.txt", "", std::nullopt},
      {"/dav/Folder/nb&nbsp;.txt", "", std::nullopt},
      {"/dav/Folder/bare & loose.txt", "", std::nullopt},
      {"<![CDATA[/dav/Folder/open.txt", "", std::nullopt},
      // a bidirectional control is a name's character (the page shows it isolated)
      {"/dav/Folder/x&#x202E;gpj.exe", "", file("x\xE2\x80\xAEgpj.exe")},
      // properties are decoded too; one that does not decode is left out
      {"/dav/Folder/p.txt",
       "<lp1:getcontentlength><![CDATA[12]]></lp1:getcontentlength>"
       "<lp1:getlastmodified>Tue, 05 Mar 2024 10:20:30 &#71;MT</lp1:getlastmodified>" + etag,
       file("p.txt", 12, kStamp, "\"e&1\"")},
      {"/dav/Folder/q.txt", "<lp1:getcontentlength>&#49;&#0;</lp1:getcontentlength>" + etag,
       file("q.txt", std::nullopt, std::nullopt, "\"e&1\"")},
      {"/dav/Folder/r.txt", "<lp1:getetag>&unknown;</lp1:getetag>", file("r.txt")},
      // hrefs on another server or outside the folder are no children
      {"http://evil.example/dav/Folder/a.txt", "", std::nullopt},
      {"http://127.0.0.1:9/dav/Folder/a.txt", "", std::nullopt},
      {"http://127.0.0.1:8080/dav/Folder/a.txt", "", file("a.txt")},
      {"/elsewhere/a.txt", "", std::nullopt},
      {"/dav/Folder/../a.txt", "", std::nullopt},
      {"/dav/Folder/&#46;&#46;", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href + c.props);
    const std::string element = "<D:response><D:href>" + c.href + "</D:href><D:propstat><D:prop>" + c.props +
                                "</D:prop></D:propstat></D:response>";
    const std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + element + "</D:multistatus>";
    std::vector<PropfindEntry> expected;
    if (c.entry) expected.push_back(*c.entry);
    EXPECT_EQ(webdav_parse_multistatus(body, "/dav/Folder/", kDataOrigin), expected);
    EXPECT_EQ(webdav_lenient_href_scan(body, "/dav/Folder", kDataOrigin), names_and_flags(expected));
  }
}

TEST(MultistatusTest, ResponseByResponseGivesTheSameEntriesAsTheWholeParse) {
  // The streaming listing splits the body itself and parses each element alone.
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.file);
    const std::string body = data(c.file);
    std::string_view rest = body;
    std::vector<PropfindEntry> entries;
    while (auto element = webdav_split_responses(rest)) {
      if (auto e = webdav_parse_one_response(*element, c.request_path, kDataOrigin)) entries.push_back(*e);
    }
    EXPECT_EQ(entries, c.regular);
  }
}

TEST(MultistatusTest, SplittingConsumesOneElementAtATime) {
  std::string_view rest = "junk<d:response>A</d:response> mid <D:response>B</D:response><response>C";
  auto first = webdav_split_responses(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "<d:response>A</d:response>");
  auto second = webdav_split_responses(rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "<D:response>B</D:response>");
  EXPECT_EQ(rest, "<response>C");
  EXPECT_FALSE(webdav_split_responses(rest));  // incomplete: left for more bytes
  EXPECT_EQ(rest, "<response>C");
}

TEST(MultistatusTest, ElementsArePairedWithTheirOwnClosingForm) {
  // The earliest closing tag decides, whatever its form; a bare "<response" counts
  // only when a ">" or a space follows.
  std::string_view rest = "<response id=\"1\">X</response><responses>Y</response>";
  auto first = webdav_split_responses(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "<response id=\"1\">X</response>");
  EXPECT_FALSE(webdav_split_responses(rest));
}

TEST(MultistatusTest, LargeAnswerIsReadInLinearTime) {
  // 100,000 children, about 20 MB, all written with "D:" so that the other closing
  // forms never occur: a scan that searched the rest of the body again for every
  // element would not finish within the test's time limit.
  constexpr int kCount = 100000;
  std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  body.reserve(kCount * 220);
  for (int i = 0; i < kCount; ++i) {
    body += "<D:response><D:href>/dav/big/f" + std::to_string(i) +
            ".bin</D:href><D:propstat><D:prop><lp1:getcontentlength>" + std::to_string(i) +
            "</lp1:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
  }
  body += "</D:multistatus>";
  const auto entries = webdav_parse_multistatus(body, "/dav/big/", kDataOrigin);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kCount));
  EXPECT_EQ(entries.back(), file("f99999.bin", 99999));
  EXPECT_EQ(webdav_lenient_href_scan(body, "/dav/big", kDataOrigin).size(), static_cast<size_t>(kCount));
}

TEST(MultistatusTest, TagsMatchAsTextWithTheirCaseAndPrefixQuirks) {
  // The reader matches tags as text: these pin where each tag is taken to begin and end.
  struct Case {
    std::string_view response;
    std::optional<PropfindEntry> entry;
  };
  const Case cases[] = {
      // A property's closing tag counts only after the first ">" of its opening tag.
      {"<D:response><D:href>/d/a</D:href><lp1:getetag x=\"</lp1:getetag>\">\"e1\"</LP1:GETETAG></D:response>",
       file("a", {}, {}, "\">\"e1\"")},
      // An opening tag matches as a prefix; a closing one needs the exact name and ">".
      {"<D:response><D:href>/d/b</D:href><d:getetagx>\"e2\"</d:getetagx></d:getetag></D:response>",
       file("b", {}, {}, "\"e2\"</d:getetagx>")},
      // ":collection" counts anywhere, "<collection" only when "/" follows.
      {"<D:response xmlns:collection=\"x\"><D:href>/d/c</D:href></D:response>", dir("c")},
      {"<response><href>/d/e</href><resourcetype><collection/></resourcetype></response>", dir("e")},
      {"<response><href>/d/f</href><resourcetype><collection></collection></resourcetype></response>", file("f")},
      // Closing hrefs before the opening one are passed over; an unprefixed one closes.
      {"<D:response></D:href><D:HREF>/d/g</href><g0:GetContentLength>+42</g0:getcontentlength></D:response>",
       file("g", 42)},
      // References and CDATA are resolved; a property whose text does not decode is dropped.
      {"<D:response><D:href>/d/h&amp;i</D:href><d:getetag> <![CDATA[\"e&3\"]]> </d:getetag>"
       "<lp1:getcontentlength>&#x35;</lp1:getcontentlength></D:response>",
       file("h&i", 5, {}, "\"e&3\"")},
      {"<D:response><D:href>/d/j</D:href><d:getlastmodified>Tue, 05 Mar 2024 10:20:30 GMT&bogus;</d:getlastmodified>"
       "<d:getcontentlength>-9223372036854775808</d:getcontentlength></D:response>",
       file("j", std::numeric_limits<int64_t>::min())},
      // The first opening tag counts; one without ">" gives no property.
      {"<D:response><D:href>/d/k</D:href><lp1:getetag>\"one\"</lp1:getetag><lp1:getetag>\"two\"</lp1:getetag>"
       "<d:getcontentlength",
       file("k", {}, {}, "\"one\"")},
      // An href broken over lines is joined; only the first href counts.
      {"<D:response><D:href>/d/\r\nl</D:href><D:href>/other/m</D:href></D:response>", file("l")},
      {"<D:response><D:href>/other/m</D:href><D:href>/d/n</D:href></D:response>", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webdav_parse_one_response(c.response, "/d/", ""), c.entry) << c.response;
  }
}

}  // namespace
}  // namespace kelvo::webdav
