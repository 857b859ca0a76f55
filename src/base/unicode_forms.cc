/*
 * Normalises and lower-cases UTF-8 through ICU. ASCII input takes a short path without ICU; other
 * text is first repaired by utf8_lossy, and that repaired copy is also the result when ICU fails.
 */
#include "base/unicode_forms.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace kelvo {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string normalized(std::string_view text, bool compose) {
  if (is_ascii(text)) return std::string(text);  // every form of ASCII is itself
  std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* form =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  // No instance means no normalisation data to work with, so the repaired text is the answer.
  if (U_FAILURE(status) || form == nullptr) return valid;
  const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  form->normalizeUTF8(0, piece, sink, nullptr, status);
  // The sink may already hold part of the output at this point, so the fallback is the whole input
  // instead.
  if (U_FAILURE(status)) return valid;
  return out;
}

}  // namespace

std::string to_nfc(std::string_view text) { return normalized(text, true); }

std::string to_nfd(std::string_view text) { return normalized(text, false); }

std::string to_unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string valid = utf8_lossy(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps language-specific rules out, such as Turkish mapping "I" to a dotless i.
  wide.toLower(icu::Locale::getRoot());
  if (wide.isBogus()) return valid;
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace kelvo
