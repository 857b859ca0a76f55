#include "drives/placeholder_drive_hook.h"

namespace kelvo {

void placeholder_drive_after_listing(const std::filesystem::path&, const Drive&, PlaceholderDriveStep) {}

}  // namespace kelvo
