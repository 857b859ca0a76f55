// Changing and deleting a version in the cloud history.
//
// The cloud history client lies above this layer and installs its edits in the
// services (Services::provide<CloudVersionEdits>). Without it no request is made: a
// patch does nothing and a deletion fails with "cloud_history_disabled".
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::history {

// What a deletion answers when the cloud history is switched off.
inline constexpr std::string_view kCloudHistoryDisabled = "cloud_history_disabled";

class CloudVersionEdits {
 public:
  virtual ~CloudVersionEdits() = default;
  // Sends the version's note, tags, pin and milestone to the cloud version
  // `cloud_version_id`. Fails with an error text (a code where the client has one).
  virtual Status patch_version(const AppState& state, std::string_view cloud_version_id,
                               const LocalHistoryVersion& version) = 0;
  // Deletes the cloud version; "version_not_found" when the service no longer knows
  // it, kCloudHistoryDisabled while the cloud history is off.
  virtual Status delete_version(const AppState& state, std::string_view cloud_version_id) = 0;
};

// The installed client's patch_version; success without a request when none is
// installed.
Status cloud_history_patch_version(const AppState& state, std::string_view cloud_version_id,
                                   const LocalHistoryVersion& version);

// The installed client's delete_version; kCloudHistoryDisabled when none is installed.
Status cloud_history_delete_version(const AppState& state, std::string_view cloud_version_id);

}  // namespace kelvo::history
