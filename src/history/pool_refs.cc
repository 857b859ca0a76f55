/*
 * Defines the pool reference step as a no-op that leaves the history unchanged.
 */
#include "history/pool_refs.h"

namespace kelvo::history {

void local_history_resolve_pool_refs(const AppState&, LocalHistory&) {}

}  // namespace kelvo::history
