// The multistatus parser on arbitrary bytes, for a listing below a server prefix and
// one of the server's root. Every entry it gives must be one path segment: never
// empty, ".", "..", holding "/" or a control character.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webdav/multistatus.h"
#include "webdav/multistatus_stream.h"

namespace {

void check_entries(const std::vector<kelvo::webdav::PropfindEntry>& entries) {
  for (const auto& e : entries) {
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) std::abort();
    for (unsigned char c : e.name) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kOrigin = "https://files.example.com";
  for (std::string_view request_path : {"/dav/Projects%20A/", "/"}) {
    check_entries(kelvo::webdav::webdav_parse_multistatus(body, request_path, kOrigin));
    check_entries(kelvo::webdav::webdav_lenient_href_scan(body, request_path, kOrigin));
    // As the streamed listing reads it: in pieces, then the tail.
    kelvo::webdav::MultistatusStream stream(request_path, kOrigin);
    std::vector<kelvo::webdav::PropfindEntry> streamed;
    for (size_t at = 0; at < body.size(); at += 7) stream.feed(body.substr(at, 7), streamed);
    check_entries(streamed);
    check_entries(stream.finish());
  }
  return 0;
}
