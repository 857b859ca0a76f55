// Mounting, unmounting and reporting the status of drives.
//
// Each body holds the I/O lock from its start to its result (a broken lock:
// "io_error") and makes sure drives.json exists; ids and other arguments arrive
// checked by the command layer. Activity: "drive.mount", "drive.unmount" and
// "drive.status" entries (a failure to append is ignored).
//
// Mounting a WebDAV drive prepares the placeholder drive, which this program does not
// have yet: such a mount answers "not_supported" and changes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drives/drive_records.h"
#include "core/io_lock.h"
#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::webdav {

// A drive's fields plus "finderSidebarRemoved", which is always null here (the sidebar
// belongs to another platform's file manager).
struct UnmountedDrive : Drive {
  std::optional<bool> finder_sidebar_removed;
};

// Marks drive `id` mounted under its localMountPath, re-reads the history location
// and appends "drive.mount". A local drive is then probed and its status set from
// the probe ("drive.status" with reason "mount_drive" when it changed); a failed
// status update returns the mounted drive as it was. "drive_not_found" when no drive
// has the id; file codes of drives.json and of the activity log.
Result<Drive> mount_drive(const std::filesystem::path& root, IoLock& io_lock, std::string_view id);

// Marks drive `id` not mounted (systemMountPath cleared), re-reads the history location
// and appends "drive.unmount". Nothing else of the drive is touched.
Result<UnmountedDrive> unmount_drive(const std::filesystem::path& root, IoLock& io_lock, std::string_view id);

// Stores `status` (canonical: "online", "syncing", "offline" or "error") for drive
// `id` and, when it differs from the previous one (or there was none), appends
// "drive.status" with `reason` and `error_code`, which are not stored otherwise.
Result<Drive> update_drive_status(const std::filesystem::path& root, IoLock& io_lock, std::string_view id,
                                  std::string_view status, const std::optional<std::string>& reason,
                                  const std::optional<std::string>& error_code);

}  // namespace kelvo::webdav

namespace kelvo::kit {

template <>
struct RecordSpec<webdav::UnmountedDrive> {
  using R = webdav::UnmountedDrive;
  static constexpr std::string_view name = "UnmountedDrive";
  static constexpr auto fields =
      std::tuple_cat(RecordSpec<Drive>::fields,
                     std::tuple{field("finderSidebarRemoved", &R::finder_sidebar_removed)});
};

}  // namespace kelvo::kit
