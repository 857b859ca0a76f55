// Small helpers that command bodies of many subsystems share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/app_handle.h"
#include "foundation/result.h"

namespace kelvo {

// `base` joined with `relative` (both '/' and '\' separate). "invalid_path" for an
// absolute or rooted text, a drive prefix ("C:"), or a ".." component; "." is
// allowed and the empty text gives `base` itself.
Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& base,
                                                    std::string_view relative);
// The same, none in place of the error.
std::optional<std::filesystem::path> join_relative_checked_opt(const std::filesystem::path& base,
                                                               std::string_view relative);

// The text unchanged (not trimmed) when it holds anything but white space; else none.
std::optional<std::string> non_empty_trimmed_opt(const std::optional<std::string>& text);

// The text without Unicode white space at both ends.
std::string trimmed_owned(std::string_view text);

// The bytes as text when they are valid UTF-8; else none.
std::optional<std::string> utf8_str_opt(std::string_view bytes);

// Emits "open-history-version-progress" with {"percent": percent}; a missing handle
// or a failure to emit is ignored.
void open_version_progress_emit(AppHandle* app, uint8_t percent);

}  // namespace kelvo
