// Unicode normalisation forms (through ICU), for comparing names that different
// systems spell with composed or decomposed characters (NFC "한" vs NFD "ㅎㅏㄴ").
#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// `text` in Normalisation Form C. Invalid UTF-8 sequences become U+FFFD first
// (utf8_lossy); should ICU fail, that text comes back as it is.
std::string to_nfc(std::string_view text);

// `text` in Normalisation Form D, with the same rules.
std::string to_nfd(std::string_view text);

// `text` with Unicode's full lower-case mapping (locale-independent; "İ" becomes
// "i̇"), the same rules for invalid UTF-8 and an ICU failure.
std::string to_unicode_lower(std::string_view text);

}  // namespace kelvo
