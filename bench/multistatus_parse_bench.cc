// Parsing a 64 MiB multistatus answer (about 190 000 children written as Apache writes
// them): our parser whole and as the streamed listing reads it (16 KiB pieces, as
// libcurl hands them over), next to libxml2's SAX parse of the same body in the same
// run. libxml2 is only the yardstick, linked into this benchmark alone: it does no
// more than tokenise the XML, while ours also decodes names, sizes and times.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <string>
#include <vector>

#include "webdav/multistatus.h"
#include "webdav/multistatus_stream.h"

namespace {

// Compares the throughput of three ways to parse one large WebDAV listing held in memory. The body
// is generated once, on first use, and shared by the benchmarks, which fetch it before their timed
// loops so that building it is not measured. One benchmark hands it to the parser whole, one feeds
// it in pieces to a stream object, and the last runs libxml2 with callbacks that only count. Each
// reports bytes processed, so the rates compare directly.
constexpr size_t kBodyBytes = 64u << 20;
constexpr std::string_view kRequestPath = "/dav/big/";
constexpr std::string_view kOrigin = "http://127.0.0.1:8080";

const std::string& big_body() {
  static const std::string body = [] {
    std::string b =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\" xmlns:ns0=\"DAV:\">\n"
        "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n"
        "<D:href>/dav/big/</D:href>\n<D:propstat>\n<D:prop>\n<lp1:resourcetype><D:collection/></lp1:resourcetype>\n"
        "</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n</D:propstat>\n</D:response>\n";
    const std::string close = "</D:multistatus>\n";
    // The finished body never exceeds this size, so appending does not reallocate.
    b.reserve(kBodyBytes);
    char entry[1024];
    for (int i = 0;; ++i) {
      // The doubled percent signs leave the name percent-encoded: child 10 becomes
      // Caf%C3%A9%20render%20000010.psd, with length 70 and an etag starting with a, its number in
      // hexadecimal.
      const int n = std::snprintf(
          entry, sizeof entry,
          "<D:response xmlns:lp1=\"DAV:\" xmlns:lp2=\"http://apache.org/dav/props/\">\n"
          "<D:href>/dav/big/Caf%%C3%%A9%%20render%%20%06d.psd</D:href>\n<D:propstat>\n<D:prop>\n"
          "<lp1:resourcetype/>\n<lp1:getcontentlength>%d</lp1:getcontentlength>\n"
          "<lp1:getlastmodified>Tue, 05 Mar 2024 10:20:30 GMT</lp1:getlastmodified>\n"
          "<lp1:getetag>\"%x-613e6a1a\"</lp1:getetag>\n</D:prop>\n<D:status>HTTP/1.1 200 OK</D:status>\n"
          "</D:propstat>\n</D:response>\n",
          i, i * 7, i);
      // The closing tag is counted in, so the body stays well-formed and within the limit, short
      // of it by less than one entry.
      if (b.size() + static_cast<size_t>(n) + close.size() > kBodyBytes) break;
      b.append(entry, static_cast<size_t>(n));
    }
    b += close;
    return b;
  }();
  return body;
}

void BM_OurParserWholeBody(benchmark::State& state) {
  const std::string& body = big_body();
  size_t entries = 0;
  for (auto _ : state) {
    auto parsed = kelvo::webdav::webdav_parse_multistatus(body, kRequestPath, kOrigin);
    entries = parsed.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_OurParserWholeBody)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OurParserStreamed(benchmark::State& state) {
  // A view makes each substr below a mere pointer and length; on a string it would copy every
  // piece inside the timed loop.
  const std::string_view body = big_body();
  constexpr size_t kPiece = 16384;
  size_t entries = 0;
  for (auto _ : state) {
    // Each pass needs a fresh stream, since finish ends the one before.
    kelvo::webdav::MultistatusStream stream(kRequestPath, kOrigin);
    std::vector<kelvo::webdav::PropfindEntry> parsed;
    // The body comes to 4096 pieces, cut without regard to tags, so an element may span two of
    // them; substr shortens the last.
    for (size_t at = 0; at < body.size(); at += kPiece) stream.feed(body.substr(at, kPiece), parsed);
    auto tail = stream.finish();
    // Entries come both from feed, through the vector, and from finish, so the count needs the two
    // together.
    entries = parsed.size() + tail.size();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_OurParserStreamed)->Unit(benchmark::kMillisecond)->Iterations(3);

// What a SAX consumer does at the least: count elements and text bytes.
struct SaxCounts {
  size_t elements = 0;
  size_t text_bytes = 0;
};

void sax_start(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
               const xmlChar**) {
  ++static_cast<SaxCounts*>(ctx)->elements;
}
void sax_end(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
// The parser may deliver one text in several calls, so lengths are added up.
void sax_text(void* ctx, const xmlChar*, int len) { static_cast<SaxCounts*>(ctx)->text_bytes += static_cast<size_t>(len); }

void BM_Libxml2Sax(benchmark::State& state) {
  const std::string& body = big_body();
  xmlSAXHandler sax{};
  // Without this mark libxml2 treats the handler as SAX1 and does not call the namespace-aware
  // element callbacks.
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = sax_start;
  sax.endElementNs = sax_end;
  sax.characters = sax_text;
  SaxCounts counts;
  for (auto _ : state) {
    // Reset on each pass, so the counter reported at the end is for one parse and not the sum of
    // three.
    counts = SaxCounts{};
    const int rc = xmlSAXUserParseMemory(&sax, &counts, body.data(), static_cast<int>(body.size()));
    if (rc != 0) state.SkipWithError("libxml2 refused the body");
    benchmark::DoNotOptimize(counts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // This counts start tags, not children: each child has 9 elements, and the root and the folder's
  // own response add 8.
  state.counters["elements"] = static_cast<double>(counts.elements);
}
BENCHMARK(BM_Libxml2Sax)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
