/*
 * Turns loosely typed delta settings into fixed forms: a mode name into one of three strings, and
 * an extension list into a sorted list without repeats. Neither function reports bad input;
 * unknown modes fall back and empty entries vanish.
 */
#include "settings/sections/chunking_mode.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo {

std::string parse_chunking_mode(std::string_view text) {
  std::string mode = ascii_lower(trim_unicode_whitespace(text));
  if (mode == "auto") return "auto";
  if (mode == "cdc" || mode == "fastcdc" || mode == "fastcdc_v1" || mode == "fastcdc_v2") return "fastcdc_v1";
  return "fixed_4m";
}

namespace {

std::string normalize_extension(std::string_view entry) {
  std::string_view text = trim_unicode_whitespace(entry);
  while (text.starts_with('.')) text.remove_prefix(1);
  // Removing the dots can expose white space, as in ". psd".
  text = trim_unicode_whitespace(text);
  std::string lowered = to_unicode_lower(text);
  // The cut follows lower-casing because that can change the byte length.
  std::string cut = truncate_utf8_to(lowered, kExtensionAllowlistMaxEntryBytes);
  return std::string(trim_unicode_whitespace(cut));
}

}  // namespace

std::vector<std::string> normalize_extension_allowlist(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    // Counts entries taken, not read, so blanks and repeats use up no place.
    if (out.size() >= kExtensionAllowlistMaxEntries) break;
    std::string ext = normalize_extension(entry);
    if (ext.empty() || std::find(out.begin(), out.end(), ext) != out.end()) continue;
    out.push_back(std::move(ext));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvo
