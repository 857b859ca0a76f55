/*
 * Turns the raw text between an element's tags into the characters it stands for, in one pass from
 * left to right. xml_decode_text copies plain runs, takes CDATA contents as they are and hands
 * each reference to one of two helpers; a numeric one yields a code point that is then written as
 * UTF-8. A reference or section that cannot be resolved makes the whole result none, never a
 * partly decoded string.
 */
#include "webdav/multistatus_text.h"

#include <cstdint>

namespace kelvo::webdav {
namespace {

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";
// The longest reference read: "&#x" and eight digits, or a predefined name, and ";".
constexpr size_t kMaxReferenceBytes = 12;

bool allowed_in_xml(uint32_t cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (cp < 0x20) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return cp <= 0x10FFFF;
}

// Writes one to four bytes, with six bits in each continuation byte: U+00E9 gives C3 A9 and U+20AC
// gives E2 82 AC. There is no range check here; character_reference has already ruled out
// surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code point of "#123" or "#x7B" (the reference without "&" and ";"), or none.
std::optional<uint32_t> character_reference(std::string_view body) {
  // Relies on the caller having seen the leading "#". Nothing after it, or after the "x", yields
  // none.
  body.remove_prefix(1);
  const bool hex = !body.empty() && body.front() == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  uint32_t cp = 0;
  for (char c : body) {
    const int d = digit_value(c, hex);
    if (d < 0) return std::nullopt;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Testing after every digit keeps cp from wrapping: before the next multiplication it is at
    // most 0x10FFFF, and sixteen times that plus a digit still fits in 32 bits.
    if (cp > 0x10FFFF) return std::nullopt;
  }
  if (!allowed_in_xml(cp)) return std::nullopt;
  return cp;
}

std::optional<char> predefined_entity(std::string_view name) {
  if (name == "amp") return '&';
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "quot") return '"';
  if (name == "apos") return '\'';
  return std::nullopt;
}

}  // namespace

std::optional<std::string> xml_decode_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const size_t stop = raw.find_first_of("&<", i);
    if (stop == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, stop - i));
    i = stop;
    if (raw[i] == '<') {
      if (!raw.substr(i).starts_with(kCdataOpen)) {
        out += '<';
        ++i;
        continue;
      }
      const size_t from = i + kCdataOpen.size();
      const size_t close = raw.find(kCdataClose, from);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(raw.substr(from, close - from));
      i = close + kCdataClose.size();
      continue;
    }
    const size_t semicolon = raw.find(';', i + 1);
    if (semicolon == std::string_view::npos || semicolon - i > kMaxReferenceBytes) return std::nullopt;
    const std::string_view body = raw.substr(i + 1, semicolon - i - 1);
    if (body.starts_with('#')) {
      auto cp = character_reference(body);
      if (!cp) return std::nullopt;
      append_utf8(out, *cp);
    } else {
      auto c = predefined_entity(body);
      if (!c) return std::nullopt;
      out += *c;
    }
    // Decoded output is not read again, so "&amp;lt;" comes out as the four characters "&lt;" and
    // not as "<".
    i = semicolon + 1;
  }
  return out;
}

}  // namespace kelvo::webdav
