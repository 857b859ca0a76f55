// The placeholder drive's listing refresh: what changed on a server (a file added in a
// folder, one that was empty too) reaches the mount without mounting again. Each
// mounted WebDAV drive's tree is listed again into its item store (the background
// listing of drives/drive_seeding.h, the one a mount starts), then the seed manifest is
// rewritten and the installed placeholder drive reseeded; the provider follows the
// manifest. A drive whose listing still runs is left to it, so listings never pile up.
#pragma once

#include <chrono>

#include "cloud_files/entry_dispatch.h"

namespace kelvo::cloud_files {

// How often the queue's tick lists the drives again.
inline constexpr std::chrono::seconds kPlaceholderListingRefresh{30};

// Starts the listing of every mounted WebDAV drive of `env.root` whose listing does not
// run yet; returns at once (the listings run on the seeding service's threads). Does
// nothing without a seeding service in the env's state or without credentials.
void queue_refresh_listings(const QueueEnv& env);

}  // namespace kelvo::cloud_files
