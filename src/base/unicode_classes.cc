/*
 * Answers character-class questions from ICU's property tables, one code point at a time or by
 * scanning UTF-8 until a test accepts.
 */
#include "base/unicode_classes.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace kelvo {

bool is_unicode_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool is_unicode_letter_or_number(char32_t c) {
  const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool utf8_has_char(std::string_view text, bool (*test)(char32_t)) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT moves past an ill-formed sequence and yields a negative value, so the test sees only
    // decoded characters.
    if (c >= 0 && test(static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace kelvo
