#include "history/versions/pool_refs.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/siphash.h"
#include "base/text.h"
#include "history/documents/document_paths.h"
#include "history/location/pool_file_listing.h"
#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

// Up to this many versions to look up, each file is asked with lstat; beyond, each
// pool's folder of the file is listed once (a folder of a long history holds two or
// more files a version, so the listing costs more than a few questions).
constexpr size_t kLookupsAskedOneByOne = kPoolLookupsAskedOneByOne;

bool needs_lookup(const LocalHistoryVersion& v, bool thumbnails) {
  const bool has_cloud = v.cloud_version_id && !is_blank(*v.cloud_version_id);
  return (!has_cloud && is_blank(v.snapshot_rel)) || (thumbnails && is_blank(v.thumb_rel));
}

// The version segments that have a content file (snapshot or manifest) and those that
// have a thumbnail in the file's folder of any pool of `order`, as the listing answers;
// none when a folder could not be listed. The texts lie in `listing`.
struct ListedSegments {
  std::unordered_set<std::string_view> content;
  std::unordered_set<std::string_view> thumbnails;
};
std::optional<ListedSegments> listed_segments(PoolFileListing& listing,
                                              const std::vector<std::optional<std::string>>& order,
                                              const VersionFileRelPathMaker& paths) {
  ListedSegments segments;
  for (const auto& pool : order) {
    const PoolFileListing::Names* names = listing.listed_names(pool);
    if (names == nullptr) return std::nullopt;
    for (const std::string& name : *names) {
      if (auto file = paths.file_named(name)) {
        (file->content ? segments.content : segments.thumbnails).insert(file->segment);
      }
    }
  }
  return segments;
}

// True when no pool can hold a file the look-up of `v` would ask for: each of its names
// lies directly in the listed folders (a plain segment) and none is listed. The look-up
// would then leave `v` as it is.
bool nothing_to_find(const LocalHistoryVersion& v, bool thumbnails, const ListedSegments& segments,
                     const VersionFileRelPathMaker& paths) {
  // An id the program made is its own segment: told without making it.
  std::string made;
  std::string_view segment = v.id;
  if (!is_ascii_path_segment(v.id)) {
    made = paths.segment_of(v.id);
    segment = made;
  }
  if (segment.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const bool has_cloud = v.cloud_version_id && !is_blank(*v.cloud_version_id);
  if (!has_cloud && is_blank(v.snapshot_rel) && segments.content.contains(segment)) return false;
  if (thumbnails && is_blank(v.thumb_rel) && segments.thumbnails.contains(segment)) return false;
  return true;
}

}  // namespace

bool local_history_version_needs_pool_lookup(const LocalHistoryVersion& v, bool thumbnails) {
  return needs_lookup(v, thumbnails);
}

void FolderNamesHash::add(std::string_view name) {
  ++count;
  sum_a += siphash13(name, 0x6b656c766f2d6e61, 0x6d65732d612d3031);
  sum_b += siphash13(name, 0x9e3779b97f4a7c15, 0xc2b2ae3d27d4eb4f);
}

uint64_t folder_segment_key(std::string_view segment) {
  return siphash13(segment, 0x7365676d656e7473, 0x2d6b656c766f2d31);
}

bool FolderSegments::holds(std::string_view segment) const {
  return std::binary_search(keys.begin(), keys.end(), folder_segment_key(segment));
}

void FolderSegments::add(std::string_view segment) {
  const uint64_t key = folder_segment_key(segment);
  auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at == keys.end() || *at != key) keys.insert(at, key);
}

void local_history_resolve_pool_refs(const AppState& state, LocalHistory& doc, bool thumbnails, PoolRefsRead* read,
                                     FolderNameWatches* watches) {
  if (read != nullptr) *read = PoolRefsRead{};
  size_t lookups = 0;
  for (const LocalHistoryVersion& v : doc.versions) lookups += needs_lookup(v, thumbnails) ? 1 : 0;
  if (read != nullptr) read->lookups = lookups;
  if (lookups == 0) return;
  const HistoryStoragePoolsConfig config = load_history_storage_pools_config(state.root);
  const std::vector<std::optional<std::string>> order = pool_lookup_order(config);
  PoolFileListing listing(state.root, config, doc.drive_id, doc.file_name);
  const VersionFileRelPathMaker paths(doc.drive_id, doc.file_name);
  PoolFileProbe probe;
  std::optional<ListedSegments> segments;
  if (lookups > kLookupsAskedOneByOne) {
    probe = [&](const std::optional<std::string>& pool, std::string_view rel) { return listing.exists(pool, rel); };
    // Each folder watched before it is listed: no change after the listing is missed.
    std::vector<std::pair<std::optional<std::string>, std::shared_ptr<FolderNameWatch>>> watched;
    if (read != nullptr && watches != nullptr) {
      listing.on_open([&](const std::optional<std::string>& pool, int fd) {
        if (auto watch = watches->watch(fd)) watched.emplace_back(pool, std::move(watch));
      });
    }
    segments = listed_segments(listing, order, paths);
    for (const auto& [pool, watch] : watched) watch->listed();  // a name created from now on is not listed
    if (read != nullptr && segments) {
      for (const auto& pool : order) {
        PoolRefsRead::Folder& folder = read->folders.emplace_back();
        folder.pool = pool;
        for (const auto& [of, watch] : watched) {
          if (of == pool) folder.watch = watch;
        }
        std::vector<uint64_t> keys;
        for (const std::string& name : *listing.listed_names(pool)) {
          folder.names.add(name);
          if (!folder.watch) continue;
          if (auto file = paths.file_named(name)) keys.push_back(folder_segment_key(file->segment));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        folder.segments.keys = std::move(keys);
      }
    }
  } else {
    probe = [&](const std::optional<std::string>& pool, std::string_view rel) {
      return pool_file_exists(state.root, config, pool, rel);
    };
  }
  for (LocalHistoryVersion& v : doc.versions) {
    if (!needs_lookup(v, thumbnails)) continue;  // the look-up would change nothing
    if (segments && nothing_to_find(v, thumbnails, *segments, paths)) continue;
    // A thumbnail not asked for is passed as set, so it is not looked for.
    VersionSnapshotRef refs{v.snapshot_rel, thumbnails ? v.thumb_rel : std::string("-"), v.cloud_version_id,
                            v.storage_pool_id};
    VersionSnapshotRef found =
        locate_version_content_pool(order, probe, paths.of(v.id), std::move(refs));
    v.snapshot_rel = std::move(found.snapshot_rel);
    if (thumbnails) v.thumb_rel = std::move(found.thumb_rel);
    if (found.cloud_version_id) v.cloud_version_id = std::move(found.cloud_version_id);
    if (found.storage_pool_id) v.storage_pool_id = std::move(found.storage_pool_id);
  }
}

}  // namespace kelvo::history
