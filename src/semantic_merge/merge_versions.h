// The versions a merge names, looked up in the file's history as the merge commands
// read it.
#pragma once

#include <string>
#include <string_view>

#include "history/records/local_history_document.h"

namespace kelvo::semantic_merge {

// The version whose id is exactly `id`; none when the history lacks it.
const history::LocalHistoryVersion* merge_version(const history::LocalHistory& doc, std::string_view id);

// The version's trimmed branch id, "main" when it has none (the branch its title names).
std::string merge_version_branch(const history::LocalHistoryVersion& version);

// The history's trimmed active branch id, "main" when it has none.
std::string merge_active_branch(const history::LocalHistory& doc);

}  // namespace kelvo::semantic_merge
