// The team file lock of a document open in an Adobe application, as the host bridge
// reports it to the plug-in.
//
// The team features lie above this layer and install the lookup in the services
// (Services::provide<TeamFileLocks>). Without them no document has a lock status.
#pragma once

#include <optional>

#include "base/json.h"
#include "core/app_state.h"
#include "history/records/open_version_context.h"

namespace kelvo::history {

class TeamFileLocks {
 public:
  virtual ~TeamFileLocks() = default;
  // The lock status of the document of `context` as the plug-in receives it (an
  // object {stableFileId, holderUserId, holderIsSelf, expiresAt, projectId}): taken or
  // renewed on the team service at most once per window for a file, else read. None
  // without a context, for a document outside team projects (no stable file id) or
  // on any failure. May wait on the service: never called under the I/O lock.
  virtual std::optional<nlohmann::json> lock_for_document(const AppState& state, const OpenContext* context) = 0;
};

// The installed lookup's lock_for_document; none when none is installed.
std::optional<nlohmann::json> team_file_lock_for_document(const AppState& state, const OpenContext* context);

}  // namespace kelvo::history
