// The multistatus answer of a folder listing, read as the list of the folder's children.
//
// The reader matches text rather than parsing XML, so that it copes with the forms
// servers really write: namespace prefixes "D:", "d:", "lp1:", "g0:" or none, hrefs
// broken over lines, hrefs given as full URLs or as paths, percent-encoded and
// decomposed names, and hrefs that leave out or add the server's own path prefix. A
// piece it cannot understand gives no entry; nothing here fails. The text of every
// element read (hrefs and properties) has its predefined entities, character
// references and CDATA sections resolved (multistatus_text.h); a text that does not
// decode drops its entry (an href) or its property. No other entity is expanded and
// nothing is fetched, so an answer can cost no more than a few linear passes over its
// bytes (callers cap the body's size).
//
// Only hrefs that name a child of the listed folder on the listed server give entries:
// an href with another scheme, host or port than `request_origin` (the listing
// request's "scheme://host[:port]"; "" accepts paths only) or one outside the folder
// (see webdav_href_to_relative_path) is dropped, as is a name holding NUL or another
// control character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::webdav {

// One child of a listed folder.
struct PropfindEntry {
  std::string name;               // one path segment, percent-decoded, NFC; never "", "." or ".."
  bool is_dir = false;            // a collection
  std::optional<int64_t> size;    // getcontentlength, when a decimal integer
  std::optional<double> modified; // getlastmodified, whole seconds since the Unix epoch (UTC)
  std::optional<std::string> etag;  // getetag, trimmed, quotes and "W/" kept

  bool operator==(const PropfindEntry&) const = default;
};

// The children named by the response elements of `body`, in their order, for the
// listing sent to `request_path` (the folder URL's path, percent-encoded, ending in
// "/"). The folder's own response gives no entry; duplicates are kept.
std::vector<PropfindEntry> webdav_parse_multistatus(std::string_view body, std::string_view request_path,
                                                    std::string_view request_origin);

// The next response element of `rest` (from its last opening tag before the earliest
// closing tag "</D:response>", "</d:response>" or "</response>" through that closing
// tag), with everything up to its end removed from `rest`. None when no complete
// element is left, `rest` then unchanged.
std::optional<std::string_view> webdav_split_responses(std::string_view& rest);

// The entry of one response element (as `webdav_split_responses` gives it) of the
// listing sent to `request_path`, or none.
std::optional<PropfindEntry> webdav_parse_one_response(std::string_view response, std::string_view request_path,
                                                       std::string_view request_origin);

// The entry of one response element whose hrefs are already unfolded, against the
// listing's base path (see `listing_base_path`), or none.
std::optional<PropfindEntry> webdav_parse_response(std::string_view response, std::string_view base_path,
                                                   std::string_view request_origin);

// The last resort for answers the regular parse cannot use: every href element of
// `body` (tags "d:", "lp1:", "g0:" or unprefixed), regardless of the structure around
// it, mapped to a child name against `base_path`; each name once, in the order of its
// first href. Entries carry the name and the folder flag (an href ending in "/") only.
std::vector<PropfindEntry> webdav_lenient_href_scan(std::string_view body, std::string_view base_path,
                                                    std::string_view request_origin);

}  // namespace kelvo::webdav
