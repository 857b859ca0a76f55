/*
 * Shared helpers for command bodies: joining a relative path below a base, checking and trimming
 * text, and emitting open progress. The optional-returning join wraps the checked one and drops
 * its error.
 */
#include "app/command_helpers.h"

#include "foundation/relative_path.h"
#include "foundation/utf8.h"

namespace kelvo {

Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& base,
                                                    std::string_view relative) {
  // Checked before any joining, because operator/= lets a part with its own root, such as "C:" on
  // Windows, replace the base.
  if (!relative_path_is_safe(relative)) return failure("invalid_path");
  std::filesystem::path joined = base;
  size_t start = 0;
  // Empty and "." parts are skipped: "a//./b\c" adds a, b and c. The <= lets empty text make one
  // harmless pass and return the base.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") joined /= std::string(part);
    start = end + 1;
  }
  return joined;
}

std::optional<std::filesystem::path> join_relative_checked_opt(const std::filesystem::path& base,
                                                               std::string_view relative) {
  auto joined = join_relative_checked(base, relative);
  if (!joined.ok()) return std::nullopt;
  return std::move(joined).value();
}

std::optional<std::string> non_empty_trimmed_opt(const std::optional<std::string>& text) {
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return text;
}

std::string trimmed_owned(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

std::optional<std::string> utf8_str_opt(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

void open_version_progress_emit(AppHandle* app, uint8_t percent) {
  // to_string widens the uint8_t to an int, so 42 is written as digits, not as a character.
  if (!app) return;
  app->emit("open-history-version-progress", "{\"percent\":" + std::to_string(percent) + "}");
}

}  // namespace kelvo
