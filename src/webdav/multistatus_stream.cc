#include "webdav/multistatus_stream.h"

#include <algorithm>

#include "webdav/multistatus_href.h"
#include "webdav/multistatus_scan.h"

namespace kelvo::webdav {
namespace {

// The closing tags webdav_split_responses looks for; a tag may straddle two pieces.
constexpr size_t kLongestClose = std::string_view("</D:response>").size();

}  // namespace

MultistatusStream::MultistatusStream(std::string_view request_path, std::string_view request_origin)
    : request_path_(request_path), base_path_(listing_base_path(request_path)), request_origin_(request_origin) {}

void MultistatusStream::feed(std::string_view piece, std::vector<PropfindEntry>& out) {
  buffer_.append(piece);
  if (stuck_) return;
  const std::string_view text = buffer_;
  while (auto close = next_response_close(text, std::max(start_, scan_from_))) {
    const size_t end = close->pos + close->length;
    // What webdav_split_responses takes out of the text from start_, without its
    // second search for the closing tag found here.
    auto span = response_element_before(text, start_, *close);
    if (!span) {
      stuck_ = true;
      return;
    }
    const std::string_view element = text.substr(span->pos, span->length);
    // webdav_parse_one_response, with the base path worked out once.
    const auto unfolded = unfold_href_line_breaks_if_needed(element);
    if (auto entry = webdav_parse_response(unfolded ? std::string_view(*unfolded) : element, base_path_,
                                           request_origin_)) {
      out.push_back(std::move(*entry));
    }
    start_ = end;
  }
  // A closing tag may still begin in the last bytes and end in the next piece.
  const size_t tail = text.size() >= kLongestClose ? text.size() - (kLongestClose - 1) : 0;
  scan_from_ = std::max({scan_from_, start_, tail});
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scan_from_ -= start_;
    start_ = 0;
  }
}

std::vector<PropfindEntry> MultistatusStream::finish() {
  std::vector<PropfindEntry> entries;
  if (start_ < buffer_.size()) {
    entries = webdav_parse_multistatus(std::string_view(buffer_).substr(start_), request_path_, request_origin_);
  }
  buffer_.clear();
  start_ = 0;
  scan_from_ = 0;
  stuck_ = false;
  return entries;
}

}  // namespace kelvo::webdav
