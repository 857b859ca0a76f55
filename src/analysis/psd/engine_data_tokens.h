// The tokens of Photoshop's text engine data (a PostScript-like text: names after a
// slash, strings in parentheses, arrays in brackets, dictionaries in double angle
// brackets) as the text-engine scanners read them, and the test that a read name
// looks like a font's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::analysis::psd {

struct EngineToken {
  size_t end = 0;    // the position after the token
  std::string text;  // UTF-8
};

// True for the white space of engine data: TAB, LF, FF, CR and SPACE.
bool is_engine_data_space(char c);

// The token at `start` after white space (TAB, LF, FF, CR, SPACE); none at the end or
// for a byte that starts neither token:
//  - "/" a name up to a delimiter (white space, ( ) / < > [ ]) or the end, not empty;
//    "#" and two hex digits stand for that byte, every other byte for itself, and each
//    byte is the character of its number (0x80 to 0xFF become two UTF-8 bytes).
//    "/Ab#41" reads "AbA", "/A#4" reads "A#4"; `end` is the delimiter's position.
//  - "(" a string up to its matching ")": "(" nests, a backslash is dropped and the byte
//    after it taken as it is (an escaped parenthesis does not nest). Bytes that begin
//    FE FF are UTF-16 big-endian after the mark (an odd count or an unpaired surrogate
//    gives none), others must be UTF-8; unclosed gives none. "( a \) b )" reads
//    " a ) b "; `end` is after the closing ")".
std::optional<EngineToken> engine_data_token(std::string_view data, size_t start);

// The bytes strictly inside the bracketed array that follows the first occurrence of
// `key`: the first "[" after it, to the "]" that brings the nesting back to zero. None
// without the key, the "[" or the closing "]".
std::optional<std::string_view> engine_data_bracket_after(std::string_view data, std::string_view key);

// True when `name`, trimmed of Unicode white space, is 2 to 120 bytes long, holds no
// "/" or "\", holds an alphabetic character and is not made only of hexadecimal
// digits ("Cafe" and "00FF" are refused). The name itself is not changed.
bool is_plausible_font_name(std::string_view name);

}  // namespace kelvo::analysis::psd
