/*
 * Fills in nothing: the arguments are ignored and the answer is false.
 */
#include "history/adapter_diff_hints.h"

namespace kelvo::history {

bool local_history_fill_adapter_diff_hints(const AppState&, LocalHistory&, const HistoryStoragePoolsConfig&) {
  return false;
}

}  // namespace kelvo::history
