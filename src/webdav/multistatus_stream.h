// Reading a multistatus answer while it arrives: each response element is taken out
// of the pending bytes (webdav_split_responses) and parsed (webdav_parse_one_response)
// as soon as its closing tag is in, so only the unparsed tail of the body is held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webdav/multistatus.h"
#include "webdav/multistatus_scan.h"

namespace kelvo::webdav {

class MultistatusStream {
 public:
  // For the listing sent to `request_path` on `request_origin` (as webdav_parse_multistatus).
  MultistatusStream(std::string_view request_path, std::string_view request_origin);

  // Adds the next piece of the body and appends to `out` the entries of the response
  // elements it completes, in order. Each byte is searched for closing tags once, so a
  // body costs one pass however it is cut into pieces.
  void feed(std::string_view piece, std::vector<PropfindEntry>& out);

  // The entries of the bytes left after the last complete element, parsed as one
  // multistatus body (webdav_parse_multistatus); none when nothing is left. The
  // stream is empty afterwards.
  std::vector<PropfindEntry> finish();

  // Bytes held: the body after the last complete element.
  size_t pending_bytes() const { return buffer_.size(); }

 private:
  std::string request_path_;
  std::string base_path_;  // listing_base_path of the request path
  std::string request_origin_;
  // Takes out of `text` the element that `close` (the earliest closing tag from `from`
  // on) ends and appends its entry to `out`; false when no opening tag goes with it.
  bool take_element(std::string_view text, size_t from, const TextHit& close, std::vector<PropfindEntry>& out);

  std::string buffer_;    // the bytes after the last element taken out
  size_t scan_from_ = 0;  // no closing tag begins in buffer_ before this
  // An element closes with no opening tag before it: the split can take nothing more
  // out (it always looks at the earliest closing tag), so the rest waits for finish().
  bool stuck_ = false;
};

}  // namespace kelvo::webdav
