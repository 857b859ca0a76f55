// Small rules several history commands share: the drive and file arguments checked
// into a drive id and a file key, joining a relative file name onto a folder, and the
// short label a version is quoted by in a summary.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "history/documents/file_key.h"
#include "history/records/local_history_version.h"

namespace kelvo::history_commands {

// The drive id and file name a command was sent, checked once: the trimmed drive id
// (validate_drive_file_args's rules) and the file's key (history::FileKey::from_arg).
// "invalid_input" when either is refused. Everything the command does below takes the
// key.
Result<std::pair<std::string, history::FileKey>> validate_drive_file_key(std::string_view drive_id,
                                                                         std::string_view file_name);

// `base` joined with `relative` when relative_path_is_safe accepts it (no control
// character, not absolute or rooted, no drive prefix, no ".." component); otherwise
// "invalid_path". The empty text gives `base` itself.
Result<std::filesystem::path> join_relative_checked(const std::filesystem::path& base, std::string_view relative);

// The label a summary quotes a version by: its summary when not blank, else its note,
// with runs of Unicode white space collapsed to one space; more than 31 characters
// are cut to 31 followed by "...". None without a version or for an empty result.
std::optional<std::string> short_label_from_text(const history::LocalHistoryVersion* version);

}  // namespace kelvo::history_commands
