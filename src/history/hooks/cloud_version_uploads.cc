#include "history/hooks/cloud_version_uploads.h"

#include "history/index/cloud_upload_ledger.h"

namespace kelvo::history {

void cloud_history_version_appended(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                    std::string_view version_id) {
  CloudVersionUploads* uploads = state.services ? state.services->find<CloudVersionUploads>() : nullptr;
  if (uploads == nullptr) return;
  // Written down first: a version noted but not yet sent when the program ends is
  // sent from the ledger at the next start.
  cloud_upload_ledger_add(state.root, {std::string(drive_id), std::string(file_name), std::string(version_id)});
  uploads->version_appended(drive_id, file_name, version_id);
}

}  // namespace kelvo::history
