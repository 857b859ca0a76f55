// Unicode helpers of the listing parser: normalisation forms and lossy UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::webdav {

// `text` in Unicode Normalisation Form C. Invalid UTF-8 sequences become U+FFFD first.
std::string dav_nfc(std::string_view text);

// `text` in Unicode Normalisation Form D. Invalid UTF-8 sequences become U+FFFD first.
std::string dav_nfd(std::string_view text);

// `bytes` read as UTF-8, with every invalid sequence (each maximal invalid subpart)
// replaced by U+FFFD. Valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvo::webdav
