/*
 * Keeps the cloud upload ledger in step with saves. A caller lists the version with
 * cloud_history_version_saving, saves, then calls cloud_history_version_appended on success or
 * cloud_history_version_not_saved on failure.
 */
#include "history/hooks/cloud_version_uploads.h"

#include "history/index/cloud_upload_ledger.h"

namespace kelvo::history {

namespace {

bool uploads_installed(const AppState& state) {
  return state.services && state.services->find<CloudVersionUploads>() != nullptr;
}

}  // namespace

bool cloud_history_version_saving(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, bool held) {
  // False also covers a ledger write that failed, so it does not tell the two apart.
  if (!uploads_installed(state)) return false;
  PendingCloudUpload entry{std::string(drive_id), std::string(file_name), std::string(version_id), std::nullopt};
  // The token marks the entry as this run's; without it the entry is written with no hold.
  if (held) entry.held_by = cloud_upload_run_token();
  return cloud_upload_ledger_add(state.root, entry);
}

void cloud_history_version_not_saved(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     std::string_view version_id) {
  // Runs without looking for a queue, so an entry can be withdrawn even when none is installed.
  cloud_upload_ledger_remove(state.root, {{std::string(drive_id), std::string(file_name), std::string(version_id),
                                           std::nullopt}});
}

void cloud_history_version_appended(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                    std::string_view version_id) {
  CloudVersionUploads* uploads = state.services ? state.services->find<CloudVersionUploads>() : nullptr;
  if (uploads == nullptr) return;
  // Listed before the save already; added here too for a path that saved without it,
  // and its hold (if any) lifted: the version may be sent now.
  cloud_upload_ledger_add(state.root,
                          {std::string(drive_id), std::string(file_name), std::string(version_id), std::nullopt});
  // Told last, after the ledger write has been tried; that write's result does not stop the
  // notice.
  uploads->version_appended(drive_id, file_name, version_id);
}

}  // namespace kelvo::history
