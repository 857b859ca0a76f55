// Small rules on a version's parent links.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "history/documents/version_id_table.h"

namespace kelvo::history {

// Keeps, in order, the parent ids whose trimmed text is not blank, differs from the
// version's own id and is in `known_ids`; duplicates stay.
void retain_known_parent_ids(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const std::unordered_set<std::string_view>& known_ids);
// The same with the known ids those of the versions in `known` (a long history's ids
// looked up without a set of their own).
void retain_known_parent_ids(std::vector<std::string>& parent_ids, std::string_view own_id,
                             const VersionIdTable& known);

}  // namespace kelvo::history
