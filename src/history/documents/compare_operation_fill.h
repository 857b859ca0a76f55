// Text and timeline comparisons that older versions of a file lack, derived while the
// file's history is loaded for use: each pass walks the versions oldest first, reads
// at most six contents, and gives a version the operations of its comparison with the
// content read before it.
#pragma once

#include <cstddef>
#include <vector>

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

enum class CompareOperationKind {
  text,      // "text_change" from "text_compare_save"
  timeline,  // from "timeline_compare_save"
};

// Runs one pass of `kind` over `doc` (whose fileName decides nothing here: the caller
// checks that the file is comparable). Oldest first (stable by timestampMs), a version
// with a stored snapshot is read (fetch_cloud_parent_prior; six reads per pass, empty
// ones included) when its content is wanted: it lacks the kind's operation and has an
// earlier version, or the version after it does. One that lacks the operation and
// follows a read content gets the comparison's operations merged into its list (its
// own change operations first) and its semantic mode inferred again. A version whose
// content is not wanted is passed over, and the next comparison starts afresh, so the
// reads of later loads go to the versions still without operations (the newest ones
// included) instead of the oldest again. True when a version's list was replaced;
// their positions are appended to `changed_positions` when given; nothing is written.
// Never fails.
bool local_history_fill_compare_operations(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           LocalHistory& doc, CompareOperationKind kind,
                                           std::vector<size_t>* changed_positions = nullptr);

}  // namespace kelvo::history
