/*
 * Hands a captured file's name to the FileIdentityRelink found in the state's services, and does
 * nothing when there is none.
 */
#include "capture/file_identity_relink.h"

namespace kelvo::capture {

void file_identity_rename_on_capture(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     const std::vector<std::string>* known_orphans) {
  if (auto* relink = state.services->find<FileIdentityRelink>())
    relink->rename_on_capture(state, drive_id, file_name, known_orphans);
}

}  // namespace kelvo::capture
