// Unicode character classes (through ICU) for readers that judge whether a text looks
// like a name or a word: alphabetic characters, letters and numbers.
#pragma once

#include <string_view>

namespace kelvo {

// True for the characters of Unicode's Alphabetic property (the ASCII letters among them).
bool is_unicode_alphabetic(char32_t c);

// True for a letter (general category L) or a number (category N), ASCII included.
bool is_unicode_letter_or_number(char32_t c);

// True when `text`, read as UTF-8, holds a character `test` accepts; bytes that do not
// form a valid character are never accepted.
bool utf8_has_char(std::string_view text, bool (*test)(char32_t));

}  // namespace kelvo
