// Text and timeline comparisons that older versions of a file lack, derived while the
// file's history is loaded for use: each pass walks the versions oldest first, reads
// at most six contents, and gives a version the operations of its comparison with the
// content read before it.
#pragma once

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
// ones included) when it lacks the kind's operation or a content was read before it;
// one that lacks it and follows a read content gets the comparison's operations merged
// into its list (its own change operations first) and its semantic mode inferred
// again. True when a version's list was replaced; nothing is written. Never fails.
bool local_history_fill_compare_operations(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           LocalHistory& doc, CompareOperationKind kind);

}  // namespace kelvo::history
