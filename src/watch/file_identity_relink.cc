/*
 * Bridges the capture's relink interface to file_identity_rename_on_capture, dropping its result
 * and errors.
 */
#include "watch/file_identity_relink.h"

#include <memory>

#include "capture/file_identity_relink.h"
#include "watch/file_identity.h"

namespace kelvo::watch {

namespace {

class WatcherFileIdentityRelink final : public capture::FileIdentityRelink {
 public:
  // Null `known_orphans` means the caller tracks no vanished files; an empty list ends the relink
  // early.
  void rename_on_capture(const AppState& state, std::string_view drive_id, std::string_view file_name,
                         const std::vector<std::string>* known_orphans) override {
    // The capture goes on whatever the relink answers.
    (void)file_identity_rename_on_capture(state, drive_id, file_name, known_orphans);
  }
};

}  // namespace

// Registered under the interface type, because the concrete class cannot be named outside this
// file.
void install_file_identity_relink(Services& services) {
  services.provide<capture::FileIdentityRelink>(std::make_shared<WatcherFileIdentityRelink>());
}

}  // namespace kelvo::watch
