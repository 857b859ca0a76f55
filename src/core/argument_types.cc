/*
 * Holds the rules behind the checked argument types: each trims a view of the sent text, tests it,
 * and copies it only on success.
 */
#include "core/argument_types.h"

#include "base/utf8.h"

namespace kelvo {

Result<std::string> RegistryIdRule::check(std::string_view text) {
  std::string_view id = trim_unicode_whitespace(text);
  if (id.empty() || id.size() > kMaxIdBytes || has_control_character(id)) return failure("invalid_input");
  return std::string(id);
}

Result<std::string> HistoryItemIdRule::check(std::string_view text) {
  auto checked = RegistryIdRule::check(text);
  // Tested on the trimmed id, so " path:a" is refused too.
  if (!checked.ok() || checked->starts_with("path:")) return failure("invalid_input");
  return checked;
}

Result<std::string> DriveRelPathRule::check(std::string_view text) {
  std::string_view path = trim_unicode_whitespace(text);
  // Length is tested first, so an overlong path with a control character answers "invalid_input".
  // Empty text passes, unlike in FilePathRule.
  if (path.size() > kMaxPathBytes) return failure("invalid_input");
  if (has_control_character(path)) return failure("invalid_path");
  return std::string(path);
}

Result<std::string> FilePathRule::check(std::string_view text) {
  std::string_view path = trim_unicode_whitespace(text);
  if (path.empty() || path.size() > kMaxPathBytes || has_control_character(path)) {
    return failure("invalid_path");
  }
  return std::string(path);
}

}  // namespace kelvo
