/*
 * Turns raw text arguments into owned strings or an error code. Ids and paths go to the shared
 * rules of the checked argument types, while the pair and optional forms are judged here with the
 * same limits.
 */
#include "core/argument_checks.h"

#include "base/utf8.h"

namespace kelvo {

Result<std::string> validate_id_arg(std::string_view text) {
  return RegistryIdRule::check(text);
}

Result<std::pair<std::string, std::string>> validate_drive_file_args(std::string_view drive_id,
                                                                     std::string_view file_name) {
  std::string_view drive = trim_unicode_whitespace(drive_id);
  // A file name is never trimmed: "brief.txt " is a file of its own.
  std::string_view file = file_name;
  // The name is trimmed only to test for blankness; the text returned keeps its white space.
  if (drive.empty() || trim_unicode_whitespace(file).empty()) return failure("invalid_input");
  if (drive.size() > kMaxIdBytes || file.size() > kMaxPathBytes) return failure("invalid_input");
  if (has_control_character(drive) || has_control_character(file)) return failure("invalid_input");
  return std::pair{std::string(drive), std::string(file)};
}

Result<std::string> validate_path_arg(std::string_view text) {
  return FilePathRule::check(text);
}

Result<std::optional<std::string>> optional_trimmed_arg(const std::optional<std::string>& text,
                                                        size_t limit) {
  if (!text) return std::optional<std::string>{};
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  // Measured after trimming, and after blank text has become none: with a limit of 3, " abc "
  // passes as "abc", and ten spaces give none, not an error.
  if (trimmed.size() > limit) return failure("invalid_input");
  return std::optional<std::string>{std::string(trimmed)};
}

}  // namespace kelvo
