/*
 * Reduces each accepted spelling of an id to its 32 bare lower-case digits and then builds the
 * hyphens back in, so spellings that differ only in case, braces, prefix or hyphens give one text.
 * It checks the shape alone: version and variant digits are not looked at.
 */
#include "history/location/stable_file_id_text.h"

#include "base/utf8.h"

namespace kelvo::history {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'F') ? char(c - 'A' + 'a') : c; }

// The 32 digits of the hyphenated form, or "" when `text` is not that form.
std::string digits_of_hyphenated(std::string_view text) {
  if (text.size() != 36) return {};
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses a missing hyphen as well as one at a wrong place; the places follow from the groups:
    // 8, then 8+1+4 = 13, 18 and 23.
    if (hyphen_place != (text[i] == '-')) return {};
    if (!hyphen_place) {
      if (!is_hex(text[i])) return {};
      digits.push_back(lower(text[i]));
    }
  }
  return digits;
}

}  // namespace

Result<std::string> normalize_stable_file_id(std::string_view text) {
  if (text.size() > 256) return failure("invalid_input");
  std::string_view t = trim_unicode_whitespace(text);
  std::string digits;
  if (t.size() == 32) {
    for (char c : t) {
      if (!is_hex(c)) return failure("invalid_input");
      digits.push_back(lower(c));
    }
  } else if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    digits = digits_of_hyphenated(t.substr(1, 36));
  } else if (t.size() == 45 && t.starts_with("urn:uuid:")) {
    digits = digits_of_hyphenated(t.substr(9));
  } else {
    digits = digits_of_hyphenated(t);
  }
  // A helper that refused its text returned an empty string, which ends here as the error.
  if (digits.size() != 32) return failure("invalid_input");
  std::string out = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
                    digits.substr(16, 4) + "-" + digits.substr(20);
  return out;
}

}  // namespace kelvo::history
