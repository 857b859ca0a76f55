#include "app/program_services.h"

#include "activity/activity_recorder.h"
#include "archive/timeline_archive_install.h"
#include "cloud/cloud_hooks.h"
#include "cloud_files/provider_control.h"
#include "drives/placeholder_drive_hook.h"
#include "os/folders/known_folders.h"
#include "drives/drive_seeding.h"
#include "history/documents/kept_documents.h"
#include "history/location/history_folder_config.h"
#include "history/location/stable_file_ids.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/credentials/secret_service_backend.h"
#include "os/runtime/runtime.h"
#include "os/volumes/system_volume_probe.h"
#include "watch/file_identity_relink.h"
#include "watch/save_conflicts.h"
#include "watch/webdav_delta_pointer.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo {

namespace {

class HistoryLocationLink final : public PortableHistoryLink {
 public:
  bool history_folder_active(const std::filesystem::path& data_root) const override {
    return history::history_folder_active(data_root);
  }
  bool history_relocatable(const std::filesystem::path& data_root) const override {
    return !history::history_folder_active(data_root) && history::history_is_empty(data_root);
  }
  bool use_history_folder(const std::filesystem::path& data_root, const std::filesystem::path& folder,
                          const std::optional<std::string>& bookmark) const override {
    history::HistoryFolderConfig config{"customPath", folder.string(), bookmark};
    return history::save_history_folder_config(data_root, config).ok();
  }
  IoStatus export_file_ids(const std::filesystem::path& data_root,
                           const std::filesystem::path& destination) const override {
    return history::export_stable_file_ids_to_workspace(data_root, destination);
  }
  IoStatus import_file_ids(const std::filesystem::path& data_root, const std::filesystem::path& source,
                           const std::string& drive_id) const override {
    return history::import_stable_file_ids_from_workspace(data_root, source, drive_id);
  }
  void history_folder_refresh(const std::filesystem::path& data_root, const Services& services) const override {
    history::history_folder_refresh(data_root, services);
  }
};

}  // namespace

std::shared_ptr<PortableHistoryLink> make_history_location_link() {
  return std::make_shared<HistoryLocationLink>();
}

void stop_drive_seeding(const Services& services) {
  if (DriveSeeding* seeding = services.find<DriveSeeding>()) seeding->stop_all();
}

std::shared_ptr<Services> make_program_services(std::shared_ptr<AppHandle> events, bool memory_keyring) {
  auto services = std::make_shared<Services>();
  services->events = std::move(events);
  if (memory_keyring) {
    services->credentials = std::make_shared<MemoryCredentialBackend>();
  } else {
    services->credentials = std::make_shared<SecretServiceBackend>();
  }
  services->volumes = std::make_shared<SystemVolumeProbe>();
  services->spawn = [](std::function<void()> task) { runtime().spawn(std::move(task)); };
  services->spawn_blocking = [](std::function<void()> task) { (void)runtime().spawn_blocking(std::move(task)); };
  services->record_activity = activity_recorder();
  services->record_activities = activity_batch_recorder();
  webdav::provide_webdav_drive_client(*services);
  services->provide<PortableHistoryLink>(make_history_location_link());
  watch::install_file_identity_relink(*services);
  watch::install_pending_save_conflict_slot(*services);
  watch::install_webdav_delta_rebuild(*services);
  archive::install_timeline_archive(*services);
  history::install_kept_history_documents(*services);
  cloud::install_cloud_history_client(*services);
  auto provider = std::make_shared<cloud_files::ProviderControl>(
      cloud_files::ProviderControl::Options{cloud_files_data_root(), {}, {}, std::nullopt});
  services->provide<cloud_files::ProviderControl>(provider);
  services->provide<PlaceholderDrive>(provider);
  return services;
}

}  // namespace kelvo
