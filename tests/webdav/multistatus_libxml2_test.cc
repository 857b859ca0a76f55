// The listing parser against an XML parser's reading of the same answers: for bodies
// that are well-formed XML with the prefixes servers write, each child's name, size,
// time and tag are what libxml2's SAX reading of the DAV: elements gives (references,
// CDATA sections and white space resolved by libxml2; the name, size and time then
// taken from those texts by the parser's own helpers). Whole bodies, and a small body
// fed to the stream cut at every byte.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "webdav/multistatus.h"
#include "webdav/multistatus_href.h"
#include "webdav/multistatus_props.h"
#include "webdav/multistatus_stream.h"

namespace kelvo::webdav {

void PrintTo(const PropfindEntry& e, std::ostream* os);  // multistatus_test.cc

namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:8080";
constexpr std::string_view kRequestPath = "/dav/Folder/";

// The texts of one response element as an XML parser reads them.
struct XmlResponse {
  std::optional<std::string> href;  // the first href
  bool collection = false;
  std::optional<std::string> length, modified, etag;  // the first of each
};

struct SaxState {
  std::vector<XmlResponse> responses;
  bool in_response = false;
  std::string* text = nullptr;  // the element whose text is being gathered
  std::string gathered;
  std::optional<std::string>* target = nullptr;
  bool failed = false;
};

bool is_dav(const xmlChar* uri) { return uri != nullptr && std::strcmp(reinterpret_cast<const char*>(uri), "DAV:") == 0; }

void on_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int, int,
              const xmlChar**) {
  auto& s = *static_cast<SaxState*>(ctx);
  if (!is_dav(uri)) return;
  const std::string_view name = reinterpret_cast<const char*>(local);
  if (name == "response") {
    s.responses.emplace_back();
    s.in_response = true;
    return;
  }
  if (!s.in_response || s.target != nullptr) return;
  XmlResponse& r = s.responses.back();
  std::optional<std::string>* target = nullptr;
  if (name == "href" && !r.href) target = &r.href;
  if (name == "getcontentlength" && !r.length) target = &r.length;
  if (name == "getlastmodified" && !r.modified) target = &r.modified;
  if (name == "getetag" && !r.etag) target = &r.etag;
  if (name == "collection") r.collection = true;
  if (target != nullptr) {
    s.target = target;
    s.gathered.clear();
  }
}

void on_end(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri) {
  auto& s = *static_cast<SaxState*>(ctx);
  if (!is_dav(uri)) return;
  const std::string_view name = reinterpret_cast<const char*>(local);
  if (name == "response") s.in_response = false;
  if (s.target != nullptr && (name == "href" || name == "getcontentlength" || name == "getlastmodified" ||
                              name == "getetag")) {
    *s.target = s.gathered;
    s.target = nullptr;
  }
}

void on_text(void* ctx, const xmlChar* text, int length) {
  auto& s = *static_cast<SaxState*>(ctx);
  if (s.target != nullptr) s.gathered.append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

void on_error(void* ctx, const char*, ...) { static_cast<SaxState*>(ctx)->failed = true; }

// The children libxml2's reading of `body` names, each property's text taken as the
// listing parser takes a decoded text.
std::optional<std::vector<PropfindEntry>> libxml2_entries(const std::string& body) {
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_text;
  sax.error = on_error;
  sax.fatalError = on_error;
  SaxState state;
  if (xmlSAXUserParseMemory(&sax, &state, body.data(), static_cast<int>(body.size())) != 0 || state.failed) {
    return std::nullopt;
  }
  const std::string base = listing_base_path(kRequestPath);
  std::vector<PropfindEntry> entries;
  for (const XmlResponse& r : state.responses) {
    if (!r.href) continue;
    const std::string_view href = trim_unicode_whitespace(*r.href);
    if (!href_has_origin(href, kOrigin)) continue;
    const std::string path = percent_decode_href(href.starts_with('/') ? std::string(href) : href_url_path(href));
    auto name = webdav_href_to_relative_path(path, base);
    if (!name) continue;
    PropfindEntry e;
    e.name = *name;
    e.is_dir = r.collection;
    if (r.length) e.size = parse_dav_content_length(trim_unicode_whitespace(*r.length));
    if (r.modified) {
      if (auto seconds = parse_dav_time(*r.modified)) e.modified = static_cast<double>(*seconds);
    }
    if (r.etag && !trim_unicode_whitespace(*r.etag).empty()) e.etag = std::string(trim_unicode_whitespace(*r.etag));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string body_of(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
         "<D:response><D:href>/dav/Folder/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
         "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n" +
         responses + "</D:multistatus>\n";
}

// One child as Apache writes it, with its href text and property elements given.
std::string response(const std::string& href, const std::string& props) {
  return "<D:response xmlns:lp1=\"DAV:\" xmlns:g0=\"DAV:\">\n<D:href>" + href +
         "</D:href>\n<D:propstat>\n<D:prop>\n" + props +
         "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
}

const std::string kProps =
    "<lp1:resourcetype/>\n<lp1:getcontentlength>42</lp1:getcontentlength>\n"
    "<lp1:getlastmodified>Tue, 05 Mar 2024 10:20:30 GMT</lp1:getlastmodified>\n"
    "<lp1:getetag>\"2a-613e6a1a\"</lp1:getetag>\n";

std::vector<std::string> hostile_bodies() {
  return {
      // references in names
      body_of(response("/dav/Folder/real&amp;name.psd", kProps)),
      body_of(response("/dav/Folder/&lt;&gt;&quot;&apos;.txt", kProps)),
      body_of(response("/dav/Folder/&#x41;&#66;&#xAC00;&#x1F600;.txt", kProps)),
      body_of(response("/dav/Folder/&amp;amp;.txt", kProps)),
      body_of(response("/dav/Folder/%26amp%3B%20x.txt", kProps)),
      body_of(response("/dav/Folder/x&#x202E;gpj.exe", kProps)),
      // CDATA sections, whole or in parts, holding markup characters
      body_of(response("<![CDATA[/dav/Folder/x<y>&amp;.txt]]>", kProps)),
      body_of(response("/dav/Folder/<![CDATA[a]]>-<![CDATA[b]]>.txt", kProps)),
      body_of(response("<![CDATA[/dav/Folder/]]>&#x63;.txt", kProps)),
      // references and CDATA in every property
      body_of(response("/dav/Folder/p.txt",
                       "<lp1:getcontentlength><![CDATA[12]]></lp1:getcontentlength>\n"
                       "<lp1:getlastmodified>Tue, 05 Mar 2024 10:20:30 &#71;MT</lp1:getlastmodified>\n"
                       "<lp1:getetag>&quot;e&amp;1&quot;</lp1:getetag>\n")),
      body_of(response("/dav/Folder/q.txt",
                       "<lp1:getcontentlength>&#49;&#50;</lp1:getcontentlength>\n"
                       "<lp1:getetag><![CDATA[\"c\"]]>&#x20;</lp1:getetag>\n")),
      // white space and line breaks around the texts
      body_of(response("\n  /dav/Folder/spaced.txt \r\n", "<lp1:getcontentlength>\n 7 \n</lp1:getcontentlength>\n")),
      // a collection, an empty property, a second href and a second property
      body_of(response("/dav/Folder/sub/", "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n<lp1:getetag/>\n")),
      body_of(response("/dav/Folder/two.txt", kProps + "<lp1:getetag>\"later\"</lp1:getetag>\n")),
      // prefixes: unprefixed with a default namespace (whose properties the parser
      // leaves unread on purpose, so this one has none), "g0:", lower-case "d:"
      body_of("<response xmlns=\"DAV:\"><href>/dav/Folder/bare.txt</href><propstat><prop>"
              "<resourcetype/></prop></propstat></response>\n"),
      body_of("<D:response xmlns:g0=\"DAV:\"><D:href>/dav/Folder/g.txt</D:href><D:propstat><D:prop>"
              "<g0:getcontentlength>5</g0:getcontentlength><g0:getetag>\"g\"</g0:getetag></D:prop>"
              "</D:propstat></D:response>\n"),
      "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/dav/Folder/low.txt</d:href>"
      "<d:propstat><d:prop><d:getcontentlength>9</d:getcontentlength><d:resourcetype/></d:prop></d:propstat>"
      "</d:response></d:multistatus>",
      // full URLs: this server, another server, another port; outside the folder
      body_of(response("http://127.0.0.1:8080/dav/Folder/full.txt", kProps) +
              response("http://evil.example/dav/Folder/a.txt", kProps) +
              response("http://127.0.0.1:9/dav/Folder/b.txt", kProps) + response("/elsewhere/c.txt", kProps) +
              response("/dav/Folder/../d.txt", kProps)),
      // names that give no child: control characters by reference, dot segments
      body_of(response("/dav/Folder/tab&#9;.txt", kProps) + response("/dav/Folder/&#46;&#46;", kProps) +
              response("/dav/Folder/ok.txt", kProps)),
      // times in both forms, sizes out of range or not numbers
      body_of(response("/dav/Folder/t1.txt", "<lp1:getlastmodified>2024-03-05T10:20:30Z</lp1:getlastmodified>\n") +
              response("/dav/Folder/t2.txt", "<lp1:getcontentlength>99999999999999999999</lp1:getcontentlength>\n") +
              response("/dav/Folder/t3.txt", "<lp1:getcontentlength>-1</lp1:getcontentlength>\n")),
  };
}

std::vector<PropfindEntry> streamed(std::string_view body, size_t cut) {
  MultistatusStream stream(kRequestPath, kOrigin);
  std::vector<PropfindEntry> entries;
  stream.feed(body.substr(0, cut), entries);
  stream.feed(body.substr(cut), entries);
  std::vector<PropfindEntry> tail = stream.finish();
  entries.insert(entries.end(), tail.begin(), tail.end());
  return entries;
}

TEST(MultistatusAgainstLibxml2, HostileBodiesGiveWhatAnXmlParserReadsInThem) {
  for (const std::string& body : hostile_bodies()) {
    SCOPED_TRACE(body);
    const auto expected = libxml2_entries(body);
    ASSERT_TRUE(expected.has_value()) << "libxml2 refused the body";
    EXPECT_EQ(webdav_parse_multistatus(body, kRequestPath, kOrigin), *expected);
    MultistatusStream stream(kRequestPath, kOrigin);
    std::vector<PropfindEntry> bytewise;
    for (char c : body) stream.feed(std::string_view(&c, 1), bytewise);
    std::vector<PropfindEntry> tail = stream.finish();
    bytewise.insert(bytewise.end(), tail.begin(), tail.end());
    EXPECT_EQ(bytewise, *expected) << "fed byte by byte";
  }
}

TEST(MultistatusAgainstLibxml2, ASmallBodyCutAtEveryByteGivesWhatAnXmlParserReads) {
  const std::string body = body_of(response("/dav/Folder/<![CDATA[a&b]]>&amp;%C3%A9.txt", kProps) +
                                   response("/dav/Folder/sub%20dir/", "<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"));
  const auto expected = libxml2_entries(body);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->size(), 2u);
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    EXPECT_EQ(streamed(body, cut), *expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace kelvo::webdav
