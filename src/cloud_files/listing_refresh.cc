/*
 * Keeps a queue of folders to list again and works through it a few at a time. A cycle fills the
 * queue from the drive registry and the item stores, and the steps drain it. A new cycle begins
 * once the queue is empty and its time has come, so a long cycle delays the next.
 */
#include "cloud_files/listing_refresh.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "drives/drive_registry.h"
#include "webdav/items/item_store.h"
#include "webdav/sync/item_resolution.h"

namespace kelvo::cloud_files {

namespace {

bool placeholder_drive_listed(const Drive& drive) {
  return ascii_equal_ignoring_case(drive.type, "webdav") && drive.mounted.value_or(false);
}

}  // namespace

ListingRefresh::ListingRefresh(std::chrono::steady_clock::duration every)
    : every_(every), next_cycle_(std::chrono::steady_clock::now() + every) {}

void ListingRefresh::begin_cycle(const QueueEnv& env) {
  auto drives = load_drives(env.root);
  if (!drives.ok()) return;
  for (const Drive& drive : *drives) {
    if (!placeholder_drive_listed(drive)) continue;
    due_.push_back({drive.id, std::string(webdav::kRootContainerId)});
    auto items = webdav::items_store_load_domain(env.root, drive.id);
    if (!items.ok()) continue;
    for (const auto& [id, record] : *items) {
      if (record.is_dir) due_.push_back({drive.id, record.item_id});
    }
  }
}

bool ListingRefresh::step(const QueueEnv& env) {
  if (!env.credentials) return false;
  if (due_.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_cycle_) return false;
    // Set before the queue is filled, so a registry that does not load is tried again one period
    // later, not on the next step.
    next_cycle_ = now + every_;
    begin_cycle(env);
  }
  std::optional<std::vector<Drive>> drives;
  bool listed = false;
  // With 4 folders a step, ten due folders take three steps: 4, 4 and 2.
  for (size_t n = 0; n < kListingRefreshFoldersPerStep && !due_.empty(); ++n) {
    const Folder folder = std::move(due_.front());
    due_.pop_front();
    if (!drives) {
      auto loaded = load_drives(env.root);
      if (!loaded.ok()) return listed;
      drives = std::move(loaded).value();
    }
    for (const Drive& drive : *drives) {
      // The registry is read afresh in a step, so a drive removed or unmounted since the cycle
      // began has its remaining folders dropped unlisted.
      if (drive.id != folder.drive_id || !placeholder_drive_listed(drive)) continue;
      // A folder that cannot be listed now waits for the next cycle.
      if (webdav::webdav_resolve_item_with_password(*env.credentials, env.root, drive, folder.container_id).ok()) {
        listed = true;
      }
    }
  }
  return listed;
}

}  // namespace kelvo::cloud_files
