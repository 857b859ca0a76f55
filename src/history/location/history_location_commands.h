// The commands over where the history lives and its storage pools. The bodies that
// change a saved setting hold the application's I/O lock ("io_error" when it is
// broken); the readers take no lock.
#pragma once

#include <string>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {

struct HistoryFolderStatus {
  std::string actual_path;                  // the history root in use
  bool is_custom_active = false;            // history_folder_active
  std::optional<std::string> pending_path;  // history_folder_pending_path
  std::string storage_kind;                 // history_folder_storage_kind_label
  bool has_cloud_history_drive = false;
  bool cloud_history_mount_ready = false;  // the cloud-history drive's folder resolves
  bool available = true;                   // false while the configured location is unavailable
};

// The history root in use, as text. Never fails.
std::string get_history_folder(AppState& state);

// Makes sure drives.json exists, refreshes the location (which may send the
// availability events) and reports it; the I/O codes of the registry otherwise.
Result<HistoryFolderStatus> get_history_folder_status(AppState& state);

// Deletes the saved location and returns to the default root; sends
// "history-folder:location-changed". A failed deletion answers its message.
Status clear_history_folder(AppState& state);

// Saves the cloud-history drive's folder as the location and refreshes; sends
// "history-folder:location-changed". "no_cloud_history_drive" without such a drive.
Status set_history_storage_cloud_history(AppState& state);

// The storage pools setting as loaded. Never fails.
HistoryStoragePoolsConfig get_history_storage_pools_config(AppState& state);

// Validates and saves the storage pools setting (save_history_storage_pools_config's codes).
Status set_history_storage_pools_config(AppState& state, HistoryStoragePoolsConfig config);

// The space of the history root's volume and of each pool's. Never fails.
std::vector<StoragePoolVolumeHint> get_history_storage_pools_volume_hints(AppState& state);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::HistoryFolderStatus> {
  using R = history::HistoryFolderStatus;
  static constexpr std::string_view name = "HistoryFolderStatus";
  static constexpr auto fields = std::tuple{
      field("actualPath", &R::actual_path),
      field("isCustomActive", &R::is_custom_active),
      field("pendingPath", &R::pending_path),
      field("storageKind", &R::storage_kind),
      field("hasCloudHistoryDrive", &R::has_cloud_history_drive),
      field("cloudHistoryMountReady", &R::cloud_history_mount_ready),
      field("available", &R::available),
  };
};

}  // namespace kelvo::kit
