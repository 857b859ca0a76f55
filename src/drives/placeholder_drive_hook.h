// The placeholder drive's part of a WebDAV mount: reseeding its provider from the
// drive's item store and, after the mount's own shallow listing, pinning its sync root
// in the file manager. The placeholder drive installs itself in the services
// (cloud_files/provider_control.h); without it the steps do nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "core/services.h"
#include "drives/drive_records.h"

namespace kelvo {

enum class PlaceholderDriveStep {
  pin_and_reseed,  // after the mount's shallow listing
  reseed,          // after the background listing of the whole tree
};

class PlaceholderDrive {
 public:
  virtual ~PlaceholderDrive() = default;
  // Brings the placeholder drive of WebDAV drive `drive` (data root `root`) up to date
  // with the drive's item store. Never fails; blocks while the step runs.
  virtual void after_listing(const std::filesystem::path& root, const Drive& drive,
                             PlaceholderDriveStep step) const = 0;
};

// The installed placeholder drive's step; nothing without one.
void placeholder_drive_after_listing(const Services& services, const std::filesystem::path& root, const Drive& drive,
                                     PlaceholderDriveStep step);

// What the background listing of a mount runs once it has listed the whole tree: the
// reseed of the placeholder drive installed in `services` now (kept alive for as long
// as the returned function is); empty without one.
std::function<void(const std::filesystem::path&, const Drive&)> placeholder_drive_reseed(const Services& services);

}  // namespace kelvo
