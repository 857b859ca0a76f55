// Small helpers for UTF-8 text: byte-limited cuts, white-space trimming, validity.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when `text` holds a control character: NUL and the rest of C0 (U+0000 to
// U+001F), DEL (U+007F), or a C1 control (U+0080 to U+009F, the UTF-8 pairs C2 80 to
// C2 9F). Other bytes, valid UTF-8 or not, are not judged.
bool has_control_character(std::string_view text);

// True when `text` is valid UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The number of UTF-16 code units `text` needs (1 for a character of the Basic
// Multilingual Plane, 2 for any other), or none when `text` is not valid UTF-8.
std::optional<size_t> utf16_length(std::string_view text);

// Appends the UTF-8 bytes of the scalar value `c` (at most U+10FFFF, no surrogate).
void append_utf8_char(std::string& out, char32_t c);

// `bytes` read as UTF-8, with every invalid sequence (each maximal invalid subpart)
// replaced by U+FFFD. Valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// `bytes` with every byte that is not part of a valid UTF-8 sequence (each byte of a
// maximal invalid subpart) and every "%" written as "%" and two upper-case hex digits;
// valid sequences stay as they are. The result is valid UTF-8, and distinct inputs
// give distinct results (percent_unescape gives the bytes back).
std::string utf8_percent_escape_invalid(std::string_view bytes);

// `text` with every "%" followed by two upper-case hex digits replaced by that byte;
// other text stays as it is.
std::string percent_unescape_upper(std::string_view text);

// The number of characters of `text` (Unicode scalar values; a byte that does not
// start a valid character counts as one).
size_t utf8_char_count(std::string_view text);

// The prefix of `text` that holds its first `count` characters (counted as above).
std::string_view utf8_first_chars(std::string_view text, size_t count);

// `text` when it has at most `max_chars` characters, else its first `max_chars` - 1
// characters followed by "…" (U+2026), `max_chars` characters in all (`max_chars` >= 1).
std::string shorten_with_ellipsis(std::string_view text, size_t max_chars);

// The pieces of `text` between runs of Unicode white space, empty pieces left out.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace kelvo
