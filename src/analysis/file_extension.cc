/*
 * Cuts the name to its last path component before looking for a dot, so "a.b/README" has no
 * extension.
 */
#include "analysis/file_extension.h"

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::analysis {

std::optional<std::string> file_name_extension(std::string_view file_name) {
  const size_t separator = file_name.find_last_of("/\\");
  const std::string_view component =
      separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
  const size_t dot = component.rfind('.');
  // The last dot of ".." is at index 1, so the dot == 0 test alone would miss it.
  if (dot == std::string_view::npos || dot == 0 || component == "..") return std::nullopt;
  const std::string_view extension = component.substr(dot + 1);
  if (!is_valid_utf8(extension)) return std::nullopt;
  return ascii_lower(extension);
}

}  // namespace kelvo::analysis
