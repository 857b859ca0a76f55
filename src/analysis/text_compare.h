// Comparing two versions of a text or office document, container by container and
// line by line, and the "text_change" operations a version stores. Pure functions.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::analysis {

// The comparison of `before` and `after` as JSON (TextCompareResult), or none when the
// file cannot be compared.
std::optional<nlohmann::json> text_compare_result(std::string_view file_name, std::string_view before,
                                                  std::string_view after);

// One to eight "text_change" operations (source "text_compare_save") for the changes
// from `before` to `after`, or none.
std::optional<std::vector<nlohmann::json>> text_change_operations(std::string_view file_name,
                                                                  std::string_view before,
                                                                  std::string_view after);

}  // namespace kelvo::analysis
