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

bool MultistatusStream::take_element(std::string_view text, size_t from, const TextHit& close,
                                     std::vector<PropfindEntry>& out) {
  // What webdav_split_responses takes out of the text from `from`, without its second
  // search for the closing tag found here.
  auto span = response_element_before(text, from, close);
  if (!span) return false;
  const std::string_view element = text.substr(span->pos, span->length);
  // webdav_parse_one_response, with the base path worked out once.
  const auto unfolded = unfold_href_line_breaks_if_needed(element);
  if (auto entry =
          webdav_parse_response(unfolded ? std::string_view(*unfolded) : element, base_path_, request_origin_)) {
    out.push_back(std::move(*entry));
  }
  return true;
}

void MultistatusStream::feed(std::string_view piece, std::vector<PropfindEntry>& out) {
  if (stuck_) {
    buffer_.append(piece);
    return;
  }
  // The bytes held end inside an element: it is completed first, with the piece's
  // bytes up to its closing tag only. That tag may begin in the held bytes (their
  // last kLongestClose - 1 at most, from scan_from_ on) and end in the piece.
  size_t from = 0;  // the piece's first byte not yet taken out or held
  if (!buffer_.empty()) {
    const size_t held = buffer_.size();
    std::string bridge = buffer_.substr(scan_from_);
    bridge.append(piece.substr(0, kLongestClose - 1));
    size_t close_end = 0;  // the end of the earliest closing tag, counted from the held bytes' start
    TextHit close;
    if (auto in_bridge = next_response_close(bridge, 0)) {
      close = TextHit{scan_from_ + in_bridge->pos, in_bridge->length};
    } else if (auto in_piece = next_response_close(piece, 0)) {
      close = TextHit{held + in_piece->pos, in_piece->length};
    } else {
      buffer_.append(piece);
      scan_from_ = buffer_.size() >= kLongestClose ? buffer_.size() - (kLongestClose - 1) : 0;
      return;
    }
    close_end = close.pos + close.length;
    buffer_.append(piece.substr(0, close_end - held));
    if (!take_element(buffer_, 0, close, out)) {
      stuck_ = true;
      buffer_.append(piece.substr(close_end - held));
      return;
    }
    from = close_end - held;
    buffer_.clear();
    scan_from_ = 0;
  }
  // The elements wholly inside the piece are read where they are.
  while (auto close = next_response_close(piece, from)) {
    if (!take_element(piece, from, *close, out)) {
      stuck_ = true;
      break;
    }
    from = close->pos + close->length;
  }
  // The rest is held; a closing tag may still begin in its last bytes and end in the
  // next piece.
  buffer_.assign(piece.substr(from));
  scan_from_ = stuck_ || buffer_.size() < kLongestClose ? 0 : buffer_.size() - (kLongestClose - 1);
}

std::vector<PropfindEntry> MultistatusStream::finish() {
  std::vector<PropfindEntry> entries;
  if (!buffer_.empty()) entries = webdav_parse_multistatus(buffer_, request_path_, request_origin_);
  buffer_.clear();
  scan_from_ = 0;
  stuck_ = false;
  return entries;
}

}  // namespace kelvo::webdav
