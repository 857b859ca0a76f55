#include "history/versions/pool_refs.h"

#include <utility>

#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"

namespace kelvo::history {

void local_history_resolve_pool_refs(const AppState& state, LocalHistory& doc) {
  if (doc.versions.empty()) return;
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  for (LocalHistoryVersion& v : doc.versions) {
    VersionSnapshotRef refs{v.snapshot_rel, v.thumb_rel, v.cloud_version_id, v.storage_pool_id};
    VersionSnapshotRef found =
        locate_version_content_pool(state.root, config, doc.drive_id, doc.file_name, v.id, std::move(refs));
    v.snapshot_rel = std::move(found.snapshot_rel);
    v.thumb_rel = std::move(found.thumb_rel);
    if (found.cloud_version_id) v.cloud_version_id = std::move(found.cloud_version_id);
    if (found.storage_pool_id) v.storage_pool_id = std::move(found.storage_pool_id);
  }
}

}  // namespace kelvo::history
