/*
 * Decodes UTF-8 one character at a time, checking each sequence strictly, and adds up the UTF-16
 * units the characters would take.
 */
#include "platform/credentials/utf16_length.h"

#include <cstdint>

namespace kelvo {

std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    char32_t cp;
    char32_t min;
    if (lead < 0x80) {
      ++units, ++pos;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // gives none.
    if (text.size() - pos < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, below 0x80. C3 A9 decodes to 0xE9 and counts
    // as one unit.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    pos += length;
  }
  return units;
}

}  // namespace kelvo
