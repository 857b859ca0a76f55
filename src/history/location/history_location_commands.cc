/*
 * Carries out the commands that report, clear or switch the history location and that read or save
 * the storage pools setting. The commands that change a setting take the I/O lock first and hold
 * it until they return, so the changed event is also sent under it. Errors come back as codes, and
 * a failed step ends the command before its event.
 */
#include "history/location/history_location_commands.h"

#include "core/history_root.h"
#include "drives/drive_registry.h"
#include "history/location/history_folder_config.h"

namespace kelvo::history {

namespace {

void emit_location_changed(const AppState& state) { state.services->emit("history-folder:location-changed", "{}"); }

}  // namespace

std::string get_history_folder(AppState& state) { return history_root(state.root).string(); }

Result<HistoryFolderStatus> get_history_folder_status(AppState& state) {
  IoStatus drives = ensure_drives_file(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  // Refreshing first makes the root and availability reported below follow the setting as saved
  // now.
  history_folder_refresh(state.root, *state.services);
  auto has_drive = has_cloud_history_drive(state.root);
  if (!has_drive.ok()) return failure(io_error_code(has_drive.error()));
  HistoryFolderStatus status;
  status.actual_path = history_root(state.root).string();
  status.is_custom_active = history_folder_active(state.root);
  status.pending_path = history_folder_pending_path(state.root);
  status.storage_kind = history_folder_storage_kind_label(state.root);
  status.has_cloud_history_drive = *has_drive;
  status.cloud_history_mount_ready = cloud_history_webdav_history_root(state.root).has_value();
  // A location that was never configured counts as available, since the default root serves it.
  status.available = !std::holds_alternative<HistoryFolderUnavailable>(history_folder_availability());
  return status;
}

// No refresh happens here: the root changes at once, while the stored availability keeps its old
// value until the next one.
Status clear_history_folder(AppState& state) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  IoStatus cleared = history_folder_clear_config(state.root);
  if (!cleared.ok()) return failure(cleared.error().message);
  emit_location_changed(state);
  return {};
}

Status set_history_storage_cloud_history(AppState& state) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  IoStatus drives = ensure_drives_file(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  auto has_drive = has_cloud_history_drive(state.root);
  if (!has_drive.ok()) return failure(io_error_code(has_drive.error()));
  // Checked before saving, so a setting that needs the drive is not written without one.
  if (!*has_drive) return failure("no_cloud_history_drive");
  // The path stays empty because each refresh looks the folder up in the drive registry; a changed
  // mount path is followed without saving again.
  IoStatus saved = save_history_folder_config(state.root, HistoryFolderConfig{"cloudHistoryWebdav", "", std::nullopt});
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  // The command succeeds even when the drive's folder is not there: the setting is kept, the
  // default root is used and the location becomes unavailable.
  history_folder_refresh(state.root, *state.services);
  emit_location_changed(state);
  return {};
}

HistoryStoragePoolsConfig get_history_storage_pools_config(AppState& state) {
  return load_history_storage_pools_config(state.root);
}

Status set_history_storage_pools_config(AppState& state, HistoryStoragePoolsConfig config) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  IoStatus saved = save_history_storage_pools_config(state.root, std::move(config));
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

std::vector<StoragePoolVolumeHint> get_history_storage_pools_volume_hints(AppState& state) {
  return storage_pool_volume_hints(state.root, *state.services);
}

}  // namespace kelvo::history
