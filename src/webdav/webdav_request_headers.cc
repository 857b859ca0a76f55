// The header-level pieces of the request core: reading response headers, the Basic
// credentials header and the rule for which URLs may carry credentials.
#include <string>

#include "base/base64.h"
#include "base/server_url.h"
#include "base/text.h"
#include "webdav/webdav_request.h"

namespace kelvo::webdav {

// Finds a header by name regardless of case, the first match winning, and builds stricter readings
// on that lookup: printable text, then a decimal length. The views returned point into the stored
// headers, so they last only while those stay unchanged.
std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (ascii_lower(h.name) == ascii_lower(name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> ResponseHead::printable_header(std::string_view name) const {
  auto value = header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> ResponseHead::content_length() const {
  auto value = printable_header("Content-Length");
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // One leading plus is accepted, so "+12" reads as 12, while "+" alone, "-1" or "1, 1" gives
  // none.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying so that n cannot wrap: after 1844674407370955161 a 5 still fits,
    // as UINT64_MAX, but a 6 gives none.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string basic_authorization_value(std::string_view username, std::string_view password) {
  std::string pair(username);
  // The colon stays even when the password is empty.
  pair += ':';
  pair += password;
  return "Basic " + base64_encode(pair);
}

bool url_may_carry_credentials(std::string_view url) { return server_url_is_secure(url); }

}  // namespace kelvo::webdav
