// Measuring UTF-8 text the way a UTF-16 store would.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kelvo {

// The number of UTF-16 code units `text` needs (1 for a character of the Basic
// Multilingual Plane, 2 for any other), or none when `text` is not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::size_t> utf16_length(std::string_view text);

}  // namespace kelvo
