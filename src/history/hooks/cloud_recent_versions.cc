/*
 * Hands the list to the installed client, or finishes the local items itself.
 */
#include "history/hooks/cloud_recent_versions.h"

#include "history/index/recent_item_identity.h"

namespace kelvo::history {

std::vector<RecentFileItem> cloud_history_recent(const AppState& state, std::vector<RecentFileItem> local,
                                                 size_t limit) {
  if (CloudRecentVersions* client = state.services->find<CloudRecentVersions>()) {
    return client->recent(state, std::move(local), limit);
  }
  // Cut from the back, so `local` must arrive in the wanted order; only items kept are normalized.
  if (local.size() > limit) local.resize(limit);
  recent_items_normalize(local);
  return local;
}

}  // namespace kelvo::history
