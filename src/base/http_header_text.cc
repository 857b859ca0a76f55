/*
 * Tests text byte by byte against what an HTTP header line may hold, stopping at the first byte
 * that fails.
 */
#include "base/http_header_text.h"

#include <cstring>

namespace kelvo {

bool is_http_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // strchr also finds the closing NUL, so without c != 0 a NUL byte would pass.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    (c != 0 && std::strchr("!#$%&'*+-.^_`|~", static_cast<char>(c)) != nullptr);
    if (!ok) return false;
  }
  return true;
}

bool is_http_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}

}  // namespace kelvo
