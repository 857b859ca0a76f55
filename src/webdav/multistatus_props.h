// Reading the properties of one listing response: element text, size and time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webdav/multistatus_scan.h"

namespace kelvo::webdav {

// The trimmed text of the first property element `name` written with the prefix
// "d:", "lp1:" or "g0:" (ASCII case ignored, also in `name`) up to the earliest
// closing tag of that name under any of those prefixes; none when either tag is
// missing, or when the text does not decode (xml_decode_text, multistatus_text.h):
// references and CDATA are resolved before the text is trimmed.
std::optional<std::string> xml_find_prefixed_element(std::string_view response, std::string_view name);

// The trimmed, decoded text of the property whose tags `scan_response_tags` found
// (multistatus_scan.h) in `response`, as xml_find_prefixed_element gives it; none when
// a tag is missing or the text does not decode. The view is into `response` or, when
// the text holds a reference or CDATA, into `decoded`, which it then overwrites.
std::optional<std::string_view> property_text(std::string_view response, const PropertyTags& tags,
                                              std::string& decoded);

// A getcontentlength value: an optional "+" or "-", then one or more ASCII digits
// and nothing else, within the signed 64-bit range; none otherwise.
std::optional<int64_t> parse_dav_content_length(std::string_view text);

// A getlastmodified value as whole seconds since the Unix epoch (UTC): read as an
// RFC 2822 date-time (the HTTP date form included), else as an RFC 3339 date-time;
// fractions of a second are dropped. None when neither reading succeeds.
std::optional<int64_t> parse_dav_time(std::string_view text);

}  // namespace kelvo::webdav
