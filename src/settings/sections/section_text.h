// Text limits the preferences sections apply when a file is loaded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::preferences {

// `text` cut to `max_bytes` on a character boundary, or `fallback` when that is blank.
inline std::string cut_or_default(std::string_view text, size_t max_bytes, std::string_view fallback) {
  std::string cut = truncate_utf8_to(text, max_bytes);
  return is_blank(cut) ? std::string(fallback) : cut;
}

// `text` without surrounding white space, cut to `max_bytes` on a character boundary.
inline std::string trim_and_cut(std::string_view text, size_t max_bytes) {
  return truncate_utf8_to(trim_unicode_whitespace(text), max_bytes);
}

}  // namespace kelvo::preferences
