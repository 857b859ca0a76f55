// The seed manifest: CloudFiles/seed-manifest.tsv under the Cloud Files data root, the
// list of every item of the drives' item stores with the place of its placeholder in
// the sync root. The desktop program rewrites it whole; the provider only reads it.
//
// It begins with the queue's progress mark (os/folders/queue_progress_mark.h), then
// one line per item, seven fields separated by tabs, ended by a line feed: domainId,
// itemId, path (the drive's folder, a backslash, the item's relative path with
// backslashes), size ("0" for a folder), name, folder flag ("1" or "0"), ETag (empty
// when none). An item whose id, name or any path segment breaks the one component rule
// (os/folders/known_folders.h), or whose name holds a tab or line feed, is left out.
//
// Written under its own lock (.locks/seed-manifest.tsv.lock), which is held while the
// registry and the item stores are read (their locks are taken inside it, one at a
// time), as a temporary file renamed over the manifest: a reader never sees half.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"
#include "drives/sync_root_folders.h"
#include "os/folders/queue_progress_mark.h"

namespace kelvo::cloud_files {

inline constexpr size_t kSeedManifestMaxLines = 100000;

// The drives' folders in the sync root (drives/sync_root_folders.h).
using kelvo::drive_folder_name;
using kelvo::drive_folder_names;

// "<Cloud Files data root>/CloudFiles/seed-manifest.tsv".
std::filesystem::path seed_manifest_path(const std::filesystem::path& cloud_files_root);

// The progress mark of `data_root`'s queue fed from `cloud_files_root`'s inbox: the
// inbox's names read first, then the pending list (a record merged between the two is
// in the list by then); `seen` at least `earlier_seen`. An unreadable pending list
// counts as everything waiting (first_waiting 0).
QueueProgressMark queue_progress(const std::filesystem::path& data_root,
                                 const std::filesystem::path& cloud_files_root, uint64_t earlier_seen);

// Rebuilds the manifest from the registry and Metadata/Items of `data_root` (at most
// 100 000 lines, stores in name order, items in ascending id order) and writes it
// unless the manifest already holds exactly that; returns the number of lines, 0 when
// it was not written. An item store that cannot be read leaves the manifest as it was
// (the provider removes the placeholders of items a manifest leaves out).
uint64_t cloud_files_write_seed_manifest(const std::filesystem::path& data_root,
                                         const std::filesystem::path& cloud_files_root);

}  // namespace kelvo::cloud_files
