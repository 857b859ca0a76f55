// Deep-link URLs: the event that carries them and the checks on their text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo {

// Raised with a JSON array of URL texts when links to the program arrive.
inline constexpr std::string_view kDeepLinkNewUrlEvent = "deep-link://new-url";

// The text form of `text` as a URL, or none when it is not one. A URL here is a
// scheme (a letter, then letters, digits, '+', '-' or '.') followed by ':'. As URL
// readers do, leading and trailing spaces and control characters are dropped, tabs
// and line breaks inside are removed, and the scheme is lower-cased; the rest is
// kept as it is.
std::optional<std::string> url_text(std::string_view text);

// The lower-cased scheme of a URL text of url_text's form.
std::string_view url_scheme(std::string_view url);

// The URL texts of a "deep-link://new-url" payload, in order; none when the payload
// is not a JSON array whose every element is a string holding a URL.
std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload_json);

// The deep link carried by a launch's command line (program path first): its one
// argument after the program path, when there is exactly one and it is a URL of the
// scheme "kelvo" or "kelvo-mas"; none otherwise.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args);

}  // namespace kelvo
