// The file watchers' relink of a file whose name changed: on the first capture of a
// file name, the orphaned history of the same file identity moves to the new name.
// Installed at start-up by the watchers (watch/file_identity_relink.h); while none is
// installed a capture relinks nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"

namespace kelvo::capture {

class FileIdentityRelink {
 public:
  virtual ~FileIdentityRelink() = default;
  // Relinks the history of `drive_id` / `file_name` when the file was renamed. Its
  // outcome is its own: the capture goes on whatever happens. `known_orphans`: the
  // drive's histories whose file has gone as the caller knows them (only these are
  // looked at), or null (every history of the drive is).
  virtual void rename_on_capture(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                 const std::vector<std::string>* known_orphans) = 0;
};

// Calls the installed relink, if any.
void file_identity_rename_on_capture(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                     const std::vector<std::string>* known_orphans = nullptr);

}  // namespace kelvo::capture
