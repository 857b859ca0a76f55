// The placeholder drive's part of a WebDAV mount: reseeding its provider from the
// drive's item store and, after the mount's own shallow listing, pinning its sync root
// in the file manager. This program has no placeholder drive yet, so the hook does
// nothing; the placeholder drive fills it.
#pragma once

#include <filesystem>

#include "drives/drive_records.h"

namespace kelvo {

enum class PlaceholderDriveStep {
  pin_and_reseed,  // after the mount's shallow listing
  reseed,          // after the background listing of the whole tree
};

// Brings the placeholder drive of WebDAV drive `drive` (data root `root`) up to date
// with the drive's item store. Never fails; blocks while the step runs.
void placeholder_drive_after_listing(const std::filesystem::path& root, const Drive& drive,
                                     PlaceholderDriveStep step);

}  // namespace kelvo
