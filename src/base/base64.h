// Standard Base64 (RFC 4648 alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/"), padded
// with "=" to a multiple of four characters, without line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvo {

// The Base64 text of `bytes`: 4 * ceil(n / 3) characters.
std::string base64_encode(std::string_view bytes);

// The bytes of the padded Base64 text `text` (no line breaks, no white space); none
// when its length is not a multiple of four, a character lies outside the alphabet,
// or "=" appears anywhere but in the last two places.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvo
