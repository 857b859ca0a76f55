#include "webdav/streaming_listing.h"

#include <limits>
#include <unordered_set>

#include "webdav/multistatus_stream.h"
#include "webdav/propfind_request.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

// The state of one streamed listing, filled by the request's body callbacks.
struct ListingStream {
  ListingStream(std::string_view request_path, std::string_view request_origin, ListingApplyTarget* t)
      : parser(request_path, request_origin), target(t) {}

  MultistatusStream parser;
  ListingApplyTarget* target;
  std::vector<PropfindEntry> entries;
  uint64_t received = 0;
  bool too_large = false;
  bool applied = false;

  bool take(std::string_view piece) {
    const uint64_t room = std::numeric_limits<uint64_t>::max() - received;
    received = piece.size() > room ? std::numeric_limits<uint64_t>::max() : received + piece.size();
    if (received > kPropfindBodyCap) {
      too_large = true;
      return false;
    }
    parser.feed(piece, entries);
    if (!applied && target != nullptr && entries.size() >= kStreamingEarlyApplyEntries) {
      // The early apply only adds and updates: a stream that breaks off later must not
      // take away the children it did not get to.
      std::vector<PropfindEntry> first(entries.begin(), entries.begin() + kStreamingEarlyApplyEntries);
      (void)webdav_apply_listing(*target, first, MergeScope::additions_and_updates);
      applied = true;
    }
    return true;
  }

  // The entries of the tail left after the body's last complete element, each name once.
  void finish() {
    std::vector<PropfindEntry> tail = parser.finish();
    if (tail.empty()) return;
    std::unordered_set<std::string> names;
    names.reserve(entries.size() + tail.size());
    for (const PropfindEntry& e : entries) names.insert(e.name);
    for (PropfindEntry& e : tail) {
      if (names.insert(e.name).second) entries.push_back(std::move(e));
    }
  }
};

}  // namespace

// The exchange blocks the caller's thread; the body is parsed from libcurl's write
// callback on that same thread, so the early apply runs there too.
IoResult<std::vector<PropfindEntry>> webdav_propfind_listing(std::string_view server_url,
                                                             std::string_view mount_point,
                                                             std::string_view folder_path,
                                                             std::string_view username, std::string_view password,
                                                             ListingApplyTarget* target) {
  auto url = webdav_folder_url(server_url, mount_point, folder_path);
  if (!url.ok()) return std::move(url).take_failure();
  ListingStream stream(webdav_url_path(*url), webdav_url_origin(*url), target);

  Request request = propfind_listing_request(*url, username, password);
  request.on_head = [&stream](const ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return BodyAction::skip;
    if (auto declared = head.content_length(); declared && *declared > kPropfindBodyCap) {
      stream.too_large = true;
      return BodyAction::skip;
    }
    return BodyAction::read;
  };
  request.body_sink = [&stream](std::string_view piece) { return stream.take(piece); };

  auto response = webdav_send_request(request);
  if (!response.ok()) return failure(propfind_transport_error(response.error()));
  const int status = response->head.status;
  if (status < 200 || status > 299) return failure(propfind_status_error(status));
  if (stream.too_large) return failure(webdav_error("propfind_response_too_large"));
  if (response->body_outcome != BodyOutcome::complete) return failure(webdav_error("stream_error"));

  stream.finish();
  if (target != nullptr && !stream.applied) {
    (void)webdav_apply_listing(*target, stream.entries, MergeScope::full);
  }
  return std::move(stream.entries);
}

}  // namespace kelvo::webdav
