/*
 * Reads, cuts, repairs and escapes UTF-8 held in byte strings that may be malformed. Two internal
 * readers carry the work: decode_at yields a code point and serves validation, trimming, counting
 * and splitting, while utf8_sequence also measures how many bytes of a bad sequence belong
 * together and serves replacement and escaping. Both accept the same sequences. Functions that
 * return views point into the caller's text, which must outlive them.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace kelvo {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Decoded {
  char32_t code_point;
  size_t length;
};

// The character that starts at `pos`, or none when the bytes there are not valid
// UTF-8 (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  size_t length;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The check at the top keeps pos below the size, so this subtraction cannot wrap.
  if (text.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(i))) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // A value below min was spelt with more bytes than it needs: C0 AF decodes to 0x2F, under the
  // 0x80 that two bytes require, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

// The character that ends exactly at the end of `text`, if valid.
std::optional<Decoded> decode_last(std::string_view text) {
  for (size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    auto d = decode_at(text, text.size() - length);
    // The length must match, or an earlier character would be taken for the last one. For "a"
    // followed by a stray 80, the try at length 2 decodes "a" with length 1 and is rejected.
    if (d && d->length == length) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string truncate_utf8_to(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[k] is the first byte left out, readable because the text is longer than max_bytes. For
  // "a€" (61 E2 82 AC) cut to 3, k steps back over AC and 82 to E2 at 1, which leaves "a".
  for (size_t k = max_bytes; k >= 1; --k) {
    if (!is_continuation(static_cast<unsigned char>(text[k]))) return std::string(text.substr(0, k));
  }
  return std::string();
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Most texts (ids, paths, names) start and end with a visible ASCII character, which is
  // never white space and never part of a longer sequence: nothing to trim.
  const auto visible_ascii = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!text.empty() && visible_ascii(text.front()) && visible_ascii(text.back())) return text;
  while (!text.empty()) {
    auto d = decode_at(text, 0);
    // An undecodable byte ends the trimming, so white space on its inner side stays.
    if (!d || !is_unicode_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    auto d = decode_last(text);
    if (!d || !is_unicode_white_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  // Runs of ASCII, the bulk of most texts, are passed over eight bytes at a time.
  const size_t size = text.size();
  for (size_t pos = 0; pos < size;) {
    while (size - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      // A byte outside ASCII has its top bit set, and the mask tests that bit in all eight bytes
      // whatever the byte order.
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    // The eight-byte steps can use up the text exactly, as with 16 ASCII bytes, and then there is
    // no byte left to read.
    if (pos == size) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto d = decode_at(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::optional<size_t> utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto d = decode_at(text, pos);
    if (!d) return std::nullopt;
    units += d->code_point >= 0x10000 ? 2 : 1;
    pos += d->length;
  }
  return units;
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of
// the maximal invalid subpart to replace by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // A byte that cannot start a sequence is bad on its own; the loop below raises this when good
  // bytes came before the fault.
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. The four special leads narrow them: E0 and F0 to exclude
  // overlong forms, ED to exclude surrogates, F4 to exclude values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so it is read again as a possible start: in E2 82 41, bad
    // is 2 and the 41 survives as "A".
    if (t < l || t > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

// Picks the shortest form by range and does not check the value. U+20AC takes three bytes: 0xE0 |
// 2, 0x80 | 0x02 and 0x80 | 0x2C, giving E2 82 AC.
void append_utf8_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::string utf8_percent_escape_invalid(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto escape = [&](unsigned char c) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      // A literal percent sign is escaped too, so that "%41" becomes "%2541" and cannot be
      // confused with an escaped byte.
      if (bytes[i] == '%') {
        escape('%');
      } else {
        out.append(bytes.substr(i, n));
      }
      i += n;
    } else {
      for (size_t k = 0; k < bad; ++k) escape(static_cast<unsigned char>(bytes[i + k]));
      i += bad;
    }
  }
  return out;
}

std::string percent_unescape_upper(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Lower-case digits are not taken, so "%2f" passes through as plain text; the escaping above
    // writes upper case only.
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // The loop's own increment passes the third byte. Decoded output is not scanned again, so
        // "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C2 also leads printable characters, so the second byte decides: C2 85 is a control, C2 A0 is
    // a no-break space.
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

size_t utf8_char_count(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    auto d = decode_at(text, pos);
    // Advancing by one on an invalid byte guarantees progress, and utf8_first_chars steps the same
    // way, so counts and prefixes agree.
    pos += d ? d->length : 1;
  }
  return count;
}

std::string_view utf8_first_chars(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) {
    auto d = decode_at(text, pos);
    pos += d ? d->length : 1;
  }
  return text.substr(0, pos);
}

std::string shorten_with_ellipsis(std::string_view text, size_t max_chars) {
  if (utf8_char_count(text) <= max_chars) return std::string(text);
  // One character is given up for the ellipsis: "abcdef" with a limit of 4 becomes "abc…". The
  // test for zero keeps the subtraction from wrapping.
  std::string out(utf8_first_chars(text, max_chars > 0 ? max_chars - 1 : 0));
  out += "\xE2\x80\xA6";  // U+2026
  return out;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    auto d = decode_at(text, pos);
    const size_t length = d ? d->length : 1;
    if (d && is_unicode_white_space(d->code_point)) {
      // Leading or repeated white space leaves pos equal to start, so no empty piece is added.
      if (pos > start) pieces.push_back(text.substr(start, pos - start));
      start = pos + length;
    }
    pos += length;
  }
  // The last piece has no white space after it to close it in the loop.
  if (pos > start) pieces.push_back(text.substr(start, pos - start));
  return pieces;
}

}  // namespace kelvo
