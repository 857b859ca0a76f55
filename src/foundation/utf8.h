// Small helpers for UTF-8 text: byte-limited cuts and white-space trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo {

// The longest prefix of `text` that is at most `max_bytes` long and does not end in
// the middle of a character (a cut never stops before a continuation byte). The
// whole text when it fits; can be up to 3 bytes shorter than `max_bytes`.
std::string truncate_utf8_to(std::string_view text, size_t max_bytes);

// True for the characters of Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without the Unicode white space at its start and end. The ends are decoded
// as UTF-8; bytes that do not form a valid character are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace kelvo
