// The services of the running programs (the desktop program and kelvo-invoke).
#pragma once

#include <memory>

#include "core/services.h"
#include "drives/portable_history_link.h"

namespace kelvo {

// Services over the real system: the Secret Service keyring (or, when
// `memory_keyring`, one kept in memory for this process), the system's mount table,
// the runtime's task pool, the activity log, and `events` as the event sink; with the
// WebDAV client (RemoteDriveClient) and the history location (PortableHistoryLink)
// installed for the drives.
std::shared_ptr<Services> make_program_services(std::shared_ptr<AppHandle> events, bool memory_keyring = false);

// The portable workspaces' link to the history location (history/location): the
// history-folder settings and the stable file-id table of the data root.
std::shared_ptr<PortableHistoryLink> make_history_location_link();

// Stops the background listings of mounted drives (the services' DriveSeeding) and
// waits for them, at the program's end; nothing when none is installed.
void stop_drive_seeding(const Services& services);

}  // namespace kelvo
