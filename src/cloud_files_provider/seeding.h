// Seeding the placeholder store: from kelvon's seed manifest (seed_manifest.h of the
// desktop program describes its lines), or, without a manifest, from the files already
// in the content cache. Nothing is fetched. A file whose server ETag changed drops its
// content when nothing of it waits to be sent; a manifest read whole, of fewer lines
// than the cap, also removes the placeholders of items it no longer lists, but for a
// file with a save waiting to be sent (PlaceholderStore::Seeding::drop_unlisted).
//
// A manifest line is skipped (and counted as skipped) when an id or name breaks the one
// component rule (os/folders/known_folders.h), a name is over 255 bytes, a path is
// deeper than 64 folders or longer than 262 144 bytes, or an id is over 8192 bytes; a
// line with fewer than five fields is not a line at all. At most 100 000 lines are
// seen; a manifest over 64 MiB is not read.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/io_error.h"
#include "cloud_files_provider/placeholder_store.h"

namespace kelvo::cloud_files_provider {

inline constexpr uint64_t kManifestMaxBytes = 67108864;
inline constexpr uint64_t kManifestMaxLines = 100000;
inline constexpr size_t kIdMaxBytes = 8192;
inline constexpr size_t kPathMaxBytes = 262144;
inline constexpr size_t kNameMaxBytes = 255;
inline constexpr size_t kPathMaxDepth = 64;
inline constexpr size_t kCacheSeedMaxFiles = 32;
inline constexpr uint64_t kCacheSeedMaxBytes = 33554432;

struct SeedReport {
  uint64_t seen = 0;     // lines of at least five fields, up to the cap
  uint64_t seeded = 0;   // rows made or already there
  uint64_t skipped = 0;  // lines refused by the path rules
  uint64_t dropped = 0;  // placeholders of items the manifest no longer lists, removed
};

// Whether `name` may be one name below the sync root: the component rule and at most
// 255 bytes.
bool is_placeholder_name(std::string_view name);

// Seeds `store` from the manifest text `bytes`.
SeedReport seed_from_manifest_text(PlaceholderStore& store, std::string_view bytes);

// Seeds `store` from the manifest of its folders: not_found when there is none (or it
// cannot be read), invalid_data when it is over 64 MiB.
IoResult<SeedReport> seed_from_manifest(PlaceholderStore& store);

// Without a manifest: up to 32 files of at most 32 MiB from Cache/<domainId>/<itemId>/,
// each shown at <domainId>/<itemId>/<name> as a local file with the cached content.
SeedReport seed_from_cache(PlaceholderStore& store);

}  // namespace kelvo::cloud_files_provider
