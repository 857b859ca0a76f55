/*
 * Asks the hub for one file's snapshots and builds the list from its JSON answer, refusing a blank
 * or overlong key before any call.
 */
#include "hub/figma_snapshots.h"

#include "base/url_encoding.h"
#include "cloud/cloud_errors.h"
#include "hub/hub_request.h"

namespace kelvo::hub {

Result<FigmaFileSnapshotList> figma_snapshots_list(const AppState& state, std::string_view file_key) {
  const std::string key = cloud::trimmed(file_key);
  if (key.empty()) return failure("fileKey_required");
  if (key.size() > kMaxFigmaIdBytes) return failure("invalid_input");
  auto body = figma_hub_get(state, "/api/desktop/figma/snapshots?fileKey=" + url_path_segment_encode(key));
  if (!body.ok()) return std::move(body).take_failure();
  auto value = hub_json_value(*body);
  if (!value) return failure("figma_hub_unavailable");
  FigmaFileSnapshotList list;
  // Set before the answer is examined, so the early return for a body such as [] still names the
  // file asked for.
  list.file_key = key;
  if (!value->is_object()) return list;
  list.ok = hub_true_member(*value, "ok");
  if (auto k = hub_string_member(*value, "fileKey")) list.file_key = *k;
  if (auto rows = value->find("snapshots"); rows != value->end() && rows->is_array()) {
    // A failed read is dropped: the call still succeeds, with ok as the hub gave it.
    if (auto read = figma_snapshot_rows_read(*rows); read.ok()) list.snapshots = std::move(*read);
  }
  return list;
}

}  // namespace kelvo::hub
