/*
 * Byte-level helpers for turning loose text into comparable, storable or numeric values. The case
 * folding and the number reading look at single bytes and do not depend on the locale. The blank
 * test handles leading ASCII itself and hands the rest to the UTF-8 trimming, and the list filter
 * is built on that test.
 */
#include "base/text.h"

#include <algorithm>
#include <limits>

#include "base/utf8.h"

namespace kelvo {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(std::string_view text) {
  // The first character that is not white space decides, and an ASCII one needs no
  // decoding: from the first other byte on, the trim's own reading.
  for (size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Everything before this byte was one-byte white space, so the substring cannot begin inside a
    // character.
    if (c >= 0x80) return trim_unicode_whitespace(text.substr(at)).empty();
    if (!is_unicode_white_space(c)) return false;
  }
  return true;
}

void drop_empty_strings(std::vector<std::string>& list) {
  std::erase_if(list, [](const std::string& s) { return is_blank(s); });
}

std::string sanitize_key_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One '_' per character: skip the whole UTF-8 sequence.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    size_t n = 1;
    // Only continuation bytes really present are skipped, so a cut-off sequence does not swallow
    // what follows: E2 82 and then "a" gives "_a".
    while (n < len && i + n < text.size() &&
           (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    out.push_back('_');
    i += n;
  }
  size_t begin = out.find_first_not_of('_');
  // Reached for empty input as well as for text that became underscores only.
  if (begin == std::string::npos) return "_";
  size_t end = out.find_last_not_of('_');
  out = out.substr(begin, end - begin + 1);
  // Every character left is ASCII, so 64 characters are 64 bytes.
  if (out.size() > 64) out.resize(64);
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, digit 5 gives exactly the 64-bit maximum and passes; digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kelvo
