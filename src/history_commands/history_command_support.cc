/*
 * Turns command arguments into checked values and a version's text into a short label. The helpers
 * share no state and touch no files; refused input comes back as a failure code, while a missing
 * label is simply an empty optional.
 */
#include "history_commands/history_command_support.h"

#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_checks.h"

namespace kelvo::history_commands {

Result<std::pair<std::string, history::FileKey>> validate_drive_file_key(std::string_view drive_id,
                                                                         std::string_view file_name) {
  auto checked = validate_drive_file_args(drive_id, file_name);
  if (!checked.ok()) return std::move(checked).take_failure();
  auto key = history::FileKey::from_arg(checked->second);
  // The key's own failure is replaced here, whereas a failure of the argument check above is
  // passed on unchanged.
  if (!key.ok()) return failure("invalid_input");
  return std::pair<std::string, history::FileKey>(std::move(checked->first), std::move(key).value());
}

Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& base, std::string_view relative) {
  if (!relative_path_is_safe(relative)) return failure("invalid_path");
  // Appending an empty path would leave a trailing separator on the base.
  if (relative.empty()) return base;
  return base / std::filesystem::path(std::string(relative));
}

std::optional<std::string> short_label_from_text(const history::LocalHistoryVersion* version) {
  if (version == nullptr) return std::nullopt;
  const std::string summary = version->summary ? *version->summary : std::string();
  const std::string& text = is_blank(summary) ? version->note : summary;
  std::string collapsed;
  for (std::string_view piece : split_unicode_whitespace(text)) {
    if (piece.empty()) continue;
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += piece;
  }
  if (collapsed.empty()) return std::nullopt;
  // Counted in characters, not bytes, so a multi-byte character is not split: 31 characters stay
  // whole, 40 become 31 plus the three dots.
  constexpr size_t kMaxLabelChars = 31;
  if (utf8_char_count(collapsed) <= kMaxLabelChars) return collapsed;
  return std::string(utf8_first_chars(collapsed, kMaxLabelChars)) + "...";
}

}  // namespace kelvo::history_commands
