/*
 * Asks the installed lookup for a document's team lock; `context` is passed on unchecked, so it
 * may be null.
 */
#include "history/hooks/team_file_locks.h"

namespace kelvo::history {

std::optional<nlohmann::json> team_file_lock_for_document(const AppState& state, const OpenContext* context) {
  TeamFileLocks* locks = state.services ? state.services->find<TeamFileLocks>() : nullptr;
  if (locks == nullptr) return std::nullopt;
  return locks->lock_for_document(state, context);
}

}  // namespace kelvo::history
