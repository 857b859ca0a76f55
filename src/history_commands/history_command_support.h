// Small rules several history commands share: joining a relative file name onto a
// folder, and the short label a version is quoted by in a summary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "history/records/local_history_version.h"

namespace kelvo::history_commands {

// `base` joined with `relative` when relative_path_is_safe accepts it (no control
// character, not absolute or rooted, no drive prefix, no ".." component); otherwise
// "invalid_path". The empty text gives `base` itself.
Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& base, std::string_view relative);

// The label a summary quotes a version by: its summary when not blank, else its note,
// with runs of Unicode white space collapsed to one space; more than 31 characters
// are cut to 31 followed by "...". None without a version or for an empty result.
std::optional<std::string> short_label_from_text(const history::LocalHistoryVersion* version);

}  // namespace kelvo::history_commands
