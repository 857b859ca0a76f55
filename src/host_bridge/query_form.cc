/*
 * Decodes a query string into ordered key and value pairs, then looks keys up in them. Splitting
 * comes before unescaping, so an escaped "&" or "=" stays part of its text. Duplicates are found
 * at lookup and not while parsing, so a repeated key that no route asks for does no harm.
 */
#include "host_bridge/query_form.h"

#include <limits>

#include "base/utf8.h"

namespace kelvo {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_unescape(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // "+" is tested on the raw text, so "%2B" still yields a real plus sign: "a+b%2Bc" becomes
      // "a b+c".
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Converted once all bytes are gathered, because one UTF-8 character may span several escapes,
  // as in "%C3%A9".
  return utf8_lossy(bytes);
}

}  // namespace

QueryForm QueryForm::parse(std::string_view query) {
  QueryForm form;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // A piece without "=" is a key with an empty value, which text() reports as present.
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    form.pairs_.emplace_back(form_unescape(key), form_unescape(value));
  }
  return form;
}

Result<std::optional<std::string>, std::string> QueryForm::text(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    // Keys are compared decoded, so "a=1&%61=2" gives "a" twice.
    if (found) return failure("duplicate field `" + std::string(key) + "`");
    found = v;
  }
  return found;
}

Result<std::optional<uint32_t>, std::string> QueryForm::u32(std::string_view key) const {
  auto value = text(key);
  if (!value.ok()) return failure(value.error());
  if (!*value) return std::optional<uint32_t>{};
  std::string_view digits = **value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return failure(std::string("cannot parse integer from empty string"));
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return failure(std::string("invalid digit found in string"));
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next step and the 64-bit
    // product cannot overflow; 4294967296 is refused at its last digit.
    if (n > std::numeric_limits<uint32_t>::max()) return failure(std::string("number too large to fit in target type"));
  }
  return std::optional<uint32_t>{static_cast<uint32_t>(n)};
}

}  // namespace kelvo
