// The cloud history's recent versions, blended into the recent-files list.
//
// The cloud history client lies above this layer and installs its recent listing in
// the services (Services::provide<CloudRecentVersions>). Without it the cloud history
// counts as switched off: the list is the local items alone.
#pragma once

#include <cstddef>
#include <vector>

#include "core/app_state.h"
#include "history/records/recent_file_item.h"

namespace kelvo::history {

class CloudRecentVersions {
 public:
  virtual ~CloudRecentVersions() = default;
  // `local` with the cloud history's recent versions merged in, at most `limit`
  // items, newest first, completed by recent_items_normalize. Never fails: an
  // unreachable service gives its cached versions or the local items alone.
  virtual std::vector<RecentFileItem> recent(const AppState& state, std::vector<RecentFileItem> local,
                                             size_t limit) = 0;
};

// The installed client's recent(); without one the first `limit` items of `local`,
// completed by recent_items_normalize. Never fails.
std::vector<RecentFileItem> cloud_history_recent(const AppState& state, std::vector<RecentFileItem> local,
                                                 size_t limit);

}  // namespace kelvo::history
