// Comparing two versions of a text or office document, container by container and
// line by line, and the "text_change" operations a version stores. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "analysis/text_compare_records.h"

namespace kelvo::analysis {

inline constexpr size_t kMaxCompareContainers = 48;
inline constexpr size_t kMaxHunksPerContainer = 48;
inline constexpr size_t kMaxCompareHunks = 256;
inline constexpr size_t kMaxTextChangeOperations = 8;
inline constexpr size_t kTextChangeSnippetChars = 240;

// The comparison of `before` and `after`, two versions of the file `file_name` (its
// extension selects the format): for the first 48 container ids of both versions in
// byte order, the changed, removed and added lines (at most 48 per container, 256 in
// all), with their location labels and up to two non-blank neighbouring lines of
// context on each side. Lines are compared without regard to a missing line end after
// a side's last line; a line replaced by another is one "change" hunk in place. None when the file is not text-comparable or either version cannot
// be read (office_text_containers). Identical versions give a result without hunks.
std::optional<TextCompareResult> text_compare_result(std::string_view file_name, std::string_view before,
                                                     std::string_view after);

// One to eight "text_change" operations (source "text_compare_save") for the changes
// from `before` to `after`: per hunk in order, the snippet of its new line under
// "after" (added, changed) and of its old line under "before" (removed, changed) and
// its location label under "label"; a hunk whose snippets are both empty gives none. None when the file is not text-comparable, either
// content is empty, the comparison gives nothing or no hunk, or no operation is left
// after json_object_list_bounded.
std::optional<std::vector<nlohmann::json>> text_change_operations(std::string_view file_name,
                                                                  std::string_view before,
                                                                  std::string_view after);

// `text` with every run of Unicode white space made one space and both ends trimmed,
// then cut to 240 characters: a longer text keeps 239 and gains "…".
std::string text_change_snippet(std::string_view text);

}  // namespace kelvo::analysis
