// Registering drives in a test's data root without going through the commands.
#pragma once

#include <filesystem>
#include <string>

#include "drives/drive_records.h"

namespace kelvo::testing {

// A mounted, online local drive of `folder`.
inline Drive mounted_local_drive(std::string id, std::string name, const std::filesystem::path& folder) {
  Drive drive;
  drive.id = std::move(id);
  drive.name = std::move(name);
  drive.type = "local";
  drive.status = "online";
  drive.local_mount_path = folder.string();
  drive.mounted = true;
  return drive;
}

// Writes drives.json of `data_root` holding only `drive`; false when it cannot be written.
inline bool register_only_drive(const std::filesystem::path& data_root, Drive drive) {
  DrivesFile drives;
  drives.drives = {std::move(drive)};
  return drives_json_write(data_root, kDrivesFileRel, drives).ok();
}

}  // namespace kelvo::testing
