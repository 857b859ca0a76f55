#include "history/hooks/cloud_version_uploads.h"

namespace kelvo::history {

void cloud_history_version_appended(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                    std::string_view version_id) {
  CloudVersionUploads* uploads = state.services ? state.services->find<CloudVersionUploads>() : nullptr;
  if (uploads != nullptr) uploads->version_appended(drive_id, file_name, version_id);
}

}  // namespace kelvo::history
