/*
 * Forwards a version's edits to the installed client.
 */
#include "history/hooks/cloud_version_edits.h"

#include <string>

namespace kelvo::history {

Status cloud_history_patch_version(const AppState& state, std::string_view cloud_version_id,
                                   const LocalHistoryVersion& version) {
  auto* client = state.services->find<CloudVersionEdits>();
  // Success here does not mean that anything was sent.
  if (!client) return {};
  return client->patch_version(state, cloud_version_id, version);
}

Status cloud_history_delete_version(const AppState& state, std::string_view cloud_version_id) {
  auto* client = state.services->find<CloudVersionEdits>();
  // Unlike a patch, a deletion must not report success without a client, or the caller would take
  // the cloud version as gone.
  if (!client) return failure(std::string(kCloudHistoryDisabled));
  return client->delete_version(state, cloud_version_id);
}

}  // namespace kelvo::history
