/*
 * Leaves the given history document unchanged and reads no application state.
 */
#include "history/catalog_stubs.h"

namespace kelvo::history {

void local_history_add_catalog_stubs(const AppState&, LocalHistory&) {}

}  // namespace kelvo::history
