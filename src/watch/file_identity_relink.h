// Installing the relink that the version capture runs first for every file it
// records (capture/file_identity_relink.h): a file seen for the first time takes over
// the one orphaned history of its drive (file_identity_rename_on_capture).
#pragma once

#include "core/services.h"

namespace kelvo::watch {

// Provides the capture's relink in `services`, replacing any earlier one. The
// program's services get it at start-up.
void install_file_identity_relink(Services& services);

}  // namespace kelvo::watch
