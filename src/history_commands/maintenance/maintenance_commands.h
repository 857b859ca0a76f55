// Maintenance: wiping the user's local state and starting over, and the file
// provider's reset, which exists on another platform only. (The connection test of a
// drive is the WebDAV client's command.)
#pragma once

#include <memory>
#include <optional>

#include "base/result.h"
#include "core/app_handle.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// Deletes the drive registry, the activity log, the history index and the history
// root's "local" and "tmp" folders, then writes an empty registry and an empty log.
// The preferences and everything else under Metadata (the timeline archive, the pools
// and history-folder settings, the bridge files), Cache, Queue, secondary pools and
// the credentials stay as they are; no event is sent.
//
// The watchers are paused (watch/watcher_pause.h) and the I/O lock is held from the
// first check to the last re-creation, so no command of this or another process sees
// the store half wiped; the history index lock and every lock stripe are held while
// the index and the documents are deleted. Before anything is deleted the registry is
// ensured and must load (its code otherwise: nothing deleted). Failed deletions are
// ignored (what cannot be removed stays); a failed re-creation answers its code.
// "io_error" for a broken I/O lock.
Status reset_all(std::shared_ptr<AppHandle> app, AppState& state);

// The developer wipe, under the I/O lock ("io_error" when it is broken): the timeline
// archive's database emptied, and with `full` (none counts as false) also the archive
// activity catalogue, the history index and every per-file history
// (archive/archive_database.h). Refused with "permission_denied" unless wiping is
// allowed (a development build, or KELVO_ALLOW_TIMELINE_WIPE set to "1" or "true"):
// nothing is touched then and the refusal's sentence goes to the diagnostic log.
// Other failures answer their I/O code.
Status timeline_archive_wipe_dev(AppState& state, std::optional<bool> full);

// Always "macos_only": reads, writes and locks nothing.
Status reset_file_provider(std::shared_ptr<AppHandle> app, AppState& state);

}  // namespace kelvo::history_commands
