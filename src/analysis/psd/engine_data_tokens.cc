/*
 * Reads single tokens and bracketed spans out of engine data without building a tree.
 * engine_data_token skips white space and lets the first byte choose between name_token and
 * string_token, each of which returns UTF-8 text and the position from which the caller can go on.
 * engine_data_bracket_after narrows the data to one array, and is_plausible_font_name judges a
 * name once it has been read. No state is kept, so a scan's progress is just the returned `end`.
 */
#include "analysis/psd/engine_data_tokens.h"

#include <cstdint>

#include "base/unicode_classes.h"
#include "base/utf8.h"

namespace kelvo::analysis::psd {
namespace {

bool is_name_delimiter(char c) {
  switch (c) {
    case '(': case ')': case '/': case '<': case '>': case '[': case ']':
      return true;
    default:
      return is_engine_data_space(c);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<EngineToken> name_token(std::string_view data, size_t at) {
  size_t end = at + 1;
  while (end < data.size() && !is_name_delimiter(data[end])) ++end;
  if (end == at + 1) return std::nullopt;
  EngineToken token{end, {}};
  for (size_t i = at + 1; i < end; ++i) {
    unsigned char byte = static_cast<unsigned char>(data[i]);
    // Both digits must lie inside the name, hence the bound on `end` and not on the data. If
    // either is no hex digit, the "#" is kept and the bytes after it are read normally.
    if (data[i] == '#' && i + 2 < end) {
      const int high = hex_value(data[i + 1]);
      const int low = hex_value(data[i + 2]);
      if (high >= 0 && low >= 0) {
        byte = static_cast<unsigned char>(high * 16 + low);
        i += 2;
      }
    }
    // The byte is appended as a code point, so 0xE9 becomes U+00E9 and the text stays valid UTF-8.
    append_utf8_char(token.text, byte);
  }
  return token;
}

// Strict UTF-16 big-endian: none for an odd count or an unpaired surrogate.
std::optional<std::string> decode_utf16be_strict(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = (char32_t(uint8_t(bytes[i])) << 8) | uint8_t(bytes[i + 1]);
    // A low surrogate is consumed together with its high one below, so one met here has no
    // partner.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = (char32_t(uint8_t(bytes[i + 2])) << 8) | uint8_t(bytes[i + 3]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of 2 then passes over the second half.
      append_utf8_char(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8_char(out, unit);
  }
  return out;
}

std::optional<EngineToken> string_token(std::string_view data, size_t at) {
  std::string bytes;
  size_t depth = 1;
  size_t i = at + 1;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\\') {
      // Escapes are removed before the encoding is looked at, so a UTF-16 byte that equals a
      // parenthesis or backslash can be escaped too.
      if (++i >= data.size()) return std::nullopt;
      bytes.push_back(data[i]);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      // Breaking here keeps the outermost ")" out of the text while nested ones stay: "(a(b)c)"
      // reads "a(b)c". It also leaves `i` on that ")", which is how the test after the loop tells
      // a closed string from an unclosed one.
      break;
    }
    bytes.push_back(c);
  }
  if (i >= data.size()) return std::nullopt;
  std::optional<std::string> text;
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
    text = decode_utf16be_strict(std::string_view(bytes).substr(2));
  } else if (is_valid_utf8(bytes)) {
    text = std::move(bytes);
  }
  if (!text) return std::nullopt;
  return EngineToken{i + 1, std::move(*text)};
}

bool is_hex_only(std::string_view text) {
  for (char c : text) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

}  // namespace

bool is_engine_data_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::optional<EngineToken> engine_data_token(std::string_view data, size_t start) {
  size_t at = start;
  while (at < data.size() && is_engine_data_space(data[at])) ++at;
  if (at >= data.size()) return std::nullopt;
  if (data[at] == '/') return name_token(data, at);
  if (data[at] == '(') return string_token(data, at);
  return std::nullopt;
}

std::optional<std::string_view> engine_data_bracket_after(std::string_view data, std::string_view key) {
  const size_t found = data.find(key);
  if (found == std::string_view::npos) return std::nullopt;
  const size_t open = data.find('[', found + key.size());
  if (open == std::string_view::npos) return std::nullopt;
  size_t depth = 0;
  // The scan starts on the "[" itself, so the depth is 1 before any "]" is seen and the unsigned
  // count cannot wrap. With key "K", "K [1 [2] 3]" gives "1 [2] 3", a view into `data`.
  for (size_t i = open; i < data.size(); ++i) {
    if (data[i] == '[') {
      ++depth;
    } else if (data[i] == ']' && --depth == 0) {
      return data.substr(open + 1, i - open - 1);
    }
  }
  return std::nullopt;
}

bool is_plausible_font_name(std::string_view name) {
  const std::string_view t = trim_unicode_whitespace(name);
  // The limits count bytes, so a single Hangul syllable, three bytes in UTF-8, is long enough.
  if (t.size() < 2 || t.size() > 120) return false;
  if (t.find('/') != std::string_view::npos || t.find('\\') != std::string_view::npos) return false;
  if (!utf8_has_char(t, &is_unicode_alphabetic)) return false;
  return !is_hex_only(t);
}

}  // namespace kelvo::analysis::psd
