/*
 * Builds the Services object the running program works through. Two adapters private to this code
 * keep no state of their own: they turn calls on the history link and hint analysis interfaces
 * into calls of free functions, so one shared instance can serve all callers.
 * make_program_services sets the plain fields first (events, credentials, volumes, task runners,
 * activity recorders), then passes the same object to the installers, and registers the
 * placeholder drive's provider last. The setup steps call it only when they were given no
 * services.
 */
#include "app/program_services.h"

#include "activity/activity_recorder.h"
#include "analysis/psd/adapter_diff_hints.h"
#include "analysis/psd/adapter_hint_operations.h"
#include "analysis/psd/adapter_operation_predicates.h"
#include "archive/timeline_archive_install.h"
#include "capture/unsynced_captures.h"
#include "cloud/cloud_hooks.h"
#include "cloud_files/provider_control.h"
#include "collab/team_locks.h"
#include "drives/drive_seeding.h"
#include "drives/placeholder_drive_hook.h"
#include "history/documents/kept_documents.h"
#include "history/documents/kept_views.h"
#include "history/hooks/adapter_diff_hints.h"
#include "history/location/history_folder_config.h"
#include "history/location/stable_file_ids.h"
#include "os/credentials/memory_credential_backend.h"
#include "os/credentials/secret_service_backend.h"
#include "os/folders/known_folders.h"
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
  // Both conditions must hold, so an active history folder gives false even while the history is
  // empty; emptiness is then not looked at.
  bool history_relocatable(const std::filesystem::path& data_root) const override {
    return !history::history_folder_active(data_root) && history::history_is_empty(data_root);
  }
  // Stores the setting and nothing else. The caller learns only whether the save succeeded, since
  // the error itself is dropped in the bool; publishing the location goes through
  // history_folder_refresh.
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

// The Photoshop layer analysis behind the history's adapter hints: every captured
// PSD or PSB version gets its layer hints and its differences from the one before.
class PsdAdapterHintAnalysis final : public history::AdapterHintAnalysis {
 public:
  bool needs_adapter_hints(std::string_view file_name, const history::SemanticOperations* operations) const override {
    return analysis::psd::psd_needs_adapter_hints(file_name, operations);
  }
  bool holds_content_hints(std::string_view file_name, const history::SemanticOperations* operations) const override {
    return analysis::psd::psd_holds_document_analysis(file_name, operations);
  }
  std::optional<history::SemanticOperations> compute_adapter_diff_hints(
      std::string_view file_name, std::string_view content,
      const std::optional<std::vector<std::string>>& fonts_snapshot,
      const std::optional<std::vector<history::LinkedAssetInfo>>& linked_assets,
      const std::optional<history::SemanticOperations>& previous) const override {
    // Keeps "no list" apart from "an empty list": without linked_assets the analysis gets nullopt,
    // with zero assets it gets a present vector of size 0.
    std::optional<std::vector<std::string>> asset_paths;
    if (linked_assets) {
      // Makes the optional hold a vector; dereferencing it below would be undefined without this.
      asset_paths.emplace();
      asset_paths->reserve(linked_assets->size());
      // Only the path of each asset goes on, in the given order and with duplicates kept.
      for (const history::LinkedAssetInfo& asset : *linked_assets) asset_paths->push_back(asset.path);
    }
    return analysis::psd::compute_adapter_diff_hints(file_name, content, fonts_snapshot, asset_paths, previous);
  }
  // Compares two versions from their recorded operations alone, without needing either file's
  // content.
  std::optional<history::SemanticOperations> diff_adapter_hint_operations(
      std::string_view file_name, const history::SemanticOperations& current,
      const history::SemanticOperations& previous) const override {
    const auto now = analysis::psd::adapter_hints_from_operations(file_name, current);
    const auto before = analysis::psd::adapter_hints_from_operations(file_name, previous);
    // If either side yields no hints there is no result at all, rather than a comparison against
    // an empty side.
    if (!now || !before) return std::nullopt;
    return analysis::psd::diff_psd_text_fonts_assets(*now, *before);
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
  // ProgramShell::connect later replaces this field with a sink that wraps it, so code that keeps
  // a copy of this pointer from before then bypasses the tray refresh.
  services->events = std::move(events);
  if (memory_keyring) {
    services->credentials = std::make_shared<MemoryCredentialBackend>();
  } else {
    services->credentials = std::make_shared<SecretServiceBackend>();
  }
  services->volumes = std::make_shared<SystemVolumeProbe>();
  services->spawn = [](std::function<void()> task) { runtime().spawn(std::move(task)); };
  // What the runtime returns is discarded, so a caller of this hook can neither wait for its task
  // nor learn its outcome through it.
  services->spawn_blocking = [](std::function<void()> task) { (void)runtime().spawn_blocking(std::move(task)); };
  services->record_activity = activity_recorder();
  services->record_activities = activity_batch_recorder();
  webdav::provide_webdav_drive_client(*services);
  // history_folder_refresh_step adds a link only where it finds none, so this one stays in place.
  services->provide<PortableHistoryLink>(make_history_location_link());
  watch::install_file_identity_relink(*services);
  watch::install_pending_save_conflict_slot(*services);
  watch::install_webdav_delta_rebuild(*services);
  archive::install_timeline_archive(*services);
  capture::install_saves_left_noted_indexing(*services);
  history::install_kept_history_documents(*services);
  history::install_kept_history_views(*services);
  // The template argument names the interface, so the analysis is registered under that type and
  // not under the private class.
  services->provide<history::AdapterHintAnalysis>(std::make_shared<PsdAdapterHintAnalysis>());
  cloud::install_cloud_history_client(*services);
  collab::install_team_collab(*services);
  // Only built here; provider_start_step starts it once the application state exists.
  auto provider = std::make_shared<cloud_files::ProviderControl>(
      cloud_files::ProviderControl::Options{cloud_files_data_root(), {}, {}, std::nullopt});
  // One object under two types: setup finds it as ProviderControl to start it, while users of
  // PlaceholderDrive reach that same instance. Two separate objects would leave the second one
  // unstarted.
  services->provide<cloud_files::ProviderControl>(provider);
  services->provide<PlaceholderDrive>(provider);
  return services;
}

}  // namespace kelvo
