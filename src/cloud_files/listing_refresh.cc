#include "cloud_files/listing_refresh.h"

#include "base/text.h"
#include "cloud_files/seed_manifest.h"
#include "drives/drive_registry.h"
#include "drives/drive_seeding.h"
#include "drives/placeholder_drive_hook.h"

namespace kelvo::cloud_files {

void queue_refresh_listings(const QueueEnv& env) {
  if (!env.state || !env.credentials) return;
  DriveSeeding* seeding = env.state->services->find<DriveSeeding>();
  if (seeding == nullptr) return;
  auto drives = load_drives(env.root);
  if (!drives.ok()) return;
  auto reseed = placeholder_drive_reseed(*env.state->services);
  for (const Drive& drive : *drives) {
    if (!ascii_equal_ignoring_case(drive.type, "webdav") || !drive.mounted.value_or(false)) continue;
    if (seeding->running(drive.id)) continue;
    (void)seeding->start(env.credentials, env.root, drive,
                         [reseed, cloud_files_root = env.cloud_files_root](const std::filesystem::path& root,
                                                                           const Drive& listed) {
                           if (reseed) {
                             reseed(root, listed);
                           } else {
                             (void)cloud_files_write_seed_manifest(root, cloud_files_root);
                           }
                         });
  }
}

}  // namespace kelvo::cloud_files
