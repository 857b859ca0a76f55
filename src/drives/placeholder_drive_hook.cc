/*
 * Looks up the placeholder drive in the services and passes a finished listing on to it, either at
 * once or through a function to be called later.
 */
#include "drives/placeholder_drive_hook.h"

namespace kelvo {

void placeholder_drive_after_listing(const Services& services, const std::filesystem::path& root, const Drive& drive,
                                     PlaceholderDriveStep step) {
  if (const PlaceholderDrive* placeholder = services.find<PlaceholderDrive>()) {
    placeholder->after_listing(root, drive, step);
  }
}

std::function<void(const std::filesystem::path&, const Drive&)> placeholder_drive_reseed(const Services& services) {
  std::shared_ptr<PlaceholderDrive> placeholder = services.find_shared<PlaceholderDrive>();
  // An empty function makes DriveSeeding run nothing after the listing.
  if (!placeholder) return {};
  return [placeholder](const std::filesystem::path& root, const Drive& drive) {
    placeholder->after_listing(root, drive, PlaceholderDriveStep::reseed);
  };
}

}  // namespace kelvo
