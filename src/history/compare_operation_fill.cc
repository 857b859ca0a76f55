/*
 * Answers false for either kind and leaves the document exactly as it was given.
 */
#include "history/compare_operation_fill.h"

namespace kelvo::history {

bool local_history_fill_compare_operations(const AppState&, const HistoryStoragePoolsConfig&, LocalHistory&,
                                           CompareOperationKind) {
  return false;
}

}  // namespace kelvo::history
