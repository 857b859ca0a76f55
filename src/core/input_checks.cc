/*
 * Bounds what the history commands accept, by byte size, entry count or a fixed set of words,
 * before a body acts on it.
 */
#include "core/input_checks.h"

#include "base/utf8.h"
#include "core/argument_types.h"

namespace kelvo {

Result<std::string> validate_id_input(std::string_view id) {
  return HistoryItemIdRule::check(id);
}

Status validate_branch_meta_input(const std::optional<std::string>& title,
                                  const std::optional<std::string>& note) {
  // An absent or empty field passes, and the limits are inclusive: a title of 2048 bytes passes,
  // one of 2049 fails.
  if ((title && title->size() > 2048) || (note && note->size() > 65536)) return failure("invalid_input");
  return {};
}

Status validate_annotation_input(const std::optional<std::string>& note,
                                 const std::optional<std::vector<std::string>>& tags,
                                 const std::optional<std::string>& milestone_title) {
  if (note && note->size() > 65536) return failure("invalid_input");
  if (tags) {
    // Counted before the loop, so at most 128 tags are ever measured.
    if (tags->size() > 128) return failure("invalid_input");
    for (const auto& t : *tags) {
      if (t.size() > 256) return failure("invalid_input");
    }
  }
  if (milestone_title && milestone_title->size() > 2048) return failure("invalid_input");
  return {};
}

Result<std::string> restore_mode_parse(const std::optional<std::string>& mode) {
  if (!mode) return std::string("new_file");
  // Measured before trimming: "overwrite" followed by 60 spaces is 69 bytes and fails, although
  // its trimmed word is a known one.
  if (mode->size() > 64) return failure("invalid_input");
  std::string_view trimmed = trim_unicode_whitespace(*mode);
  if (trimmed.empty()) return std::string("new_file");
  if (trimmed == "overwrite" || trimmed == "new_file") return std::string(trimmed);
  return failure("invalid_input");
}

}  // namespace kelvo
