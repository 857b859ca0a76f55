/*
 * Repairs UTF-8 and converts it to composed or decomposed form through ICU. Both forms share one
 * routine that returns ASCII untouched, replaces invalid bytes before ICU sees them, and falls
 * back to the repaired but unnormalised text when ICU reports an error. The repair walks the bytes
 * sequence by sequence and moves on by at least one byte each time.
 */
#include "webdav/multistatus_unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "foundation/utf8.h"

namespace kelvo::webdav {
namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string normalize(std::string_view text, bool compose) {
  // ASCII is the same in both forms, so it needs neither repair nor ICU.
  if (is_ascii(text)) return std::string(text);
  std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return valid;
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  icu::UnicodeString normal = n->normalize(source, status);
  if (U_FAILURE(status)) return valid;
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of
// the maximal invalid subpart to replace by one U+FFFD.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the second byte has narrower limits: after E0 and F0 they exclude overlong forms, after
  // ED the surrogates, and after F4 values above U+10FFFF.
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
    // k is the number of bytes accepted so far, lead byte included. In E2 82 41 the third byte
    // fails at k = 2, so E2 82 becomes one U+FFFD and 41 is read afresh as "A".
    if (t < l || t > h) { bad = k; return 0; }
  }
  return need + 1;
}

}  // namespace

std::string dav_nfc(std::string_view text) { return normalize(text, true); }

std::string dav_nfd(std::string_view text) { return normalize(text, false); }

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

}  // namespace kelvo::webdav
