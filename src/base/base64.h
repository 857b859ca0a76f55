// Standard Base64 (RFC 4648 alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/"), padded
// with "=" to a multiple of four characters, without line breaks.
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The Base64 text of `bytes`: 4 * ceil(n / 3) characters.
std::string base64_encode(std::string_view bytes);

}  // namespace kelvo
