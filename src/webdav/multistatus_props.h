// Reading the properties of one listing response: element text, size and time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::webdav {

// The trimmed text of the first property element `name` written with the prefix
// "d:", "lp1:" or "g0:" (ASCII case ignored, also in `name`) up to the earliest
// closing tag of that name under any of those prefixes; none when either tag is
// missing, or when the text does not decode (xml_decode_text, multistatus_text.h):
// references and CDATA are resolved before the text is trimmed.
std::optional<std::string> xml_find_prefixed_element(std::string_view response, std::string_view name);
// The same, with `lower_response` the ASCII lower case of `response` (as ascii_lower
// gives it), for callers that search one response for several properties.
std::optional<std::string> xml_find_prefixed_element(std::string_view response, std::string_view lower_response,
                                                     std::string_view name);

// A getcontentlength value: an optional "+" or "-", then one or more ASCII digits
// and nothing else, within the signed 64-bit range; none otherwise.
std::optional<int64_t> parse_dav_content_length(std::string_view text);

// A getlastmodified value as whole seconds since the Unix epoch (UTC): read as an
// RFC 2822 date-time (the HTTP date form included), else as an RFC 3339 date-time;
// fractions of a second are dropped. None when neither reading succeeds.
std::optional<int64_t> parse_dav_time(std::string_view text);

}  // namespace kelvo::webdav
