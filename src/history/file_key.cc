/*
 * Reduces different spellings of a file name to one key: NFC first, then forward slashes, then no
 * slash at either end. Runs of slashes inside the name stay.
 */
#include "history/file_key.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <algorithm>

#include "foundation/utf8.h"

namespace kelvo::history {
namespace {

// `text` in NFC, or unchanged when it is not valid UTF-8 or ICU cannot serve.
std::string nfc_or_unchanged(std::string_view text) {
  if (!is_valid_utf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::StringPiece piece(text.data(), int32_t(text.size()));
  if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(text);
  // ICU calls return at once when handed a failed status, so an error from the check above is
  // cleared first.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfc->normalizeUTF8(0, piece, sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

}  // namespace

std::string normalize_file_key(std::string_view name) {
  std::string key = nfc_or_unchanged(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  const size_t first = key.find_first_not_of('/');
  // An empty name, or one of slashes alone, gives the empty key.
  if (first == std::string::npos) return std::string();
  const size_t last = key.find_last_not_of('/');
  // For "\a\b/", now "/a/b/", first is 1 and last is 3, which leaves "a/b".
  return key.substr(first, last - first + 1);
}

}  // namespace kelvo::history
