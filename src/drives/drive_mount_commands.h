// Mounting, unmounting and reporting the status of drives.
//
// Each body holds the state's I/O lock from its start to its result (a broken lock:
// "io_error") and makes sure drives.json exists; ids arrive checked (DriveId).
// Activity: "drive.mount", "drive.unmount" and
// "drive.status" entries (a failure to append is ignored).
//
// Mounting a WebDAV drive lists it through the services' RemoteDriveClient
// (remote_drive_client.h): its listing is reset and rebuilt two folders deep at once,
// and the services' DriveSeeding (drive_seeding.h) lists the whole tree in the
// background. The history location is re-read through the services'
// PortableHistoryLink, and local drives are probed by the RemoteDriveClient.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drives/drive_records.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo {

// A drive's fields plus "finderSidebarRemoved", which is always null here (the sidebar
// belongs to another platform's file manager).
struct UnmountedDrive : Drive {
  std::optional<bool> finder_sidebar_removed;
};

// Marks drive `id` mounted under its localMountPath, re-reads the history location
// and appends "drive.mount". A local drive is then probed and its status set from
// the probe ("drive.status" with reason "mount_drive" when it changed); a failed
// status update, or services without a RemoteDriveClient, return the mounted drive
// as it was. A WebDAV drive is first checked ("insecure_url" when its server address
// is plain http to another machine, nothing changed), its listing reset
// ("metadata_init_failed: <code>" when that fails, nothing else changed) and listed to
// depth 2 (a failure, such as no password, is passed over), the placeholder drive's
// hook run; it is then mounted under the placeholder drive's sync root
// (cloud_files_sync_root) and its background seeding started (not waited for; a
// seeding that cannot start is passed over). "drive_not_found" when no drive has the
// id; file codes of drives.json and of the activity log.
Result<Drive> mount_drive(AppState& state, DriveId id);

// Marks drive `id` not mounted (systemMountPath cleared), asks the drive's background
// seeding to stop, re-reads the history location and appends "drive.unmount". Nothing
// else of the drive is touched (its item store and listings stay).
Result<UnmountedDrive> unmount_drive(AppState& state, DriveId id);

// Stores `status` ("online", "syncing", "offline" or "error" in any case, trimmed;
// otherwise "invalid_input") for drive `id` and, when it differs from the previous
// one (or there was none), appends "drive.status" with `reason` and `error_code`
// (trimmed, blank: none; over 8192 bytes: "invalid_input"), which are not stored
// otherwise.
Result<Drive> update_drive_status(AppState& state, DriveId id, std::string status,
                                  std::optional<std::string> reason, std::optional<std::string> error_code);

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<UnmountedDrive> {
  using R = UnmountedDrive;
  static constexpr std::string_view name = "UnmountedDrive";
  static constexpr auto fields =
      std::tuple_cat(RecordSpec<Drive>::fields,
                     std::tuple{field("finderSidebarRemoved", &R::finder_sidebar_removed)});
};

}  // namespace kelvo::kit
