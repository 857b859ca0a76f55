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
// checks that the file is comparable). True when a version gained operations; nothing
// is written. Never fails.
bool local_history_fill_compare_operations(const AppState& state, const HistoryStoragePoolsConfig& config,
                                           LocalHistory& doc, CompareOperationKind kind);

}  // namespace kelvo::history
