/*
 * Answers read-only questions about stored versions: what kind of drive, when a version was made,
 * where its content lies, and how many of the newest versions are deltas. A snapshot lookup runs
 * in two steps: version_snapshot_ref copies the references out of the version record, then
 * locate_version_content_pool completes them from the pools setting, loaded afresh on each call.
 * Nothing here takes a lock, so a caller that needs the answer to stay true must arrange that
 * itself.
 */
#include "history/versions/version_lookups.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "drives/drive_registry.h"
#include "history/documents/document_copies.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/records/history_index.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {

bool drive_is_webdav(const std::filesystem::path& data_root, std::string_view drive_id) {
  auto drives = load_drives(data_root);
  if (!drives.ok()) return false;
  // A matching id of another type doesn't end the search, so with repeated ids one "webdav" entry
  // is enough for true.
  for (const Drive& drive : *drives) {
    if (drive.id == drive_id && ascii_lower(drive.type) == "webdav") return true;
  }
  return false;
}

IoResult<std::optional<uint64_t>> history_version_timestamp(const std::filesystem::path& data_root,
                                                            std::string_view drive_id, std::string_view file_name,
                                                            std::string_view version_id) {
  // The index is made ready before the copies are searched; its failure is passed on, while a
  // version found in no copy is a success holding no value.
  auto ready = history_index_ensure(data_root);
  if (!ready.ok()) return std::move(ready).take_failure();
  const auto found = find_history_document_copies(data_root, load_history_storage_pools_config(data_root),
                                                  drive_id, file_name);
  for (const auto& copy : found.copies) {
    for (const auto& v : copy.doc().versions) {
      if (v.id == version_id) return std::optional<uint64_t>(v.timestamp_ms);
    }
  }
  return std::optional<uint64_t>();
}

Result<VersionSnapshotRef> version_snapshot_ref(std::span<const LocalHistoryVersion> versions,
                                                std::string_view version_id) {
  for (const auto& v : versions) {
    if (v.id != version_id) continue;
    VersionSnapshotRef ref{v.snapshot_rel, v.thumb_rel, v.cloud_version_id, v.storage_pool_id, v.content_hash};
    // A blank id becomes absent here, so callers such as fetch_cloud_parent_prior can test for
    // presence alone and fall back to another id.
    if (ref.cloud_version_id && is_blank(*ref.cloud_version_id)) ref.cloud_version_id.reset();
    return ref;
  }
  return failure("version_not_found");
}

Result<VersionSnapshotRef> resolve_version_snapshot(const std::filesystem::path& data_root, const LocalHistory& doc,
                                                    std::string_view drive_id, std::string_view file_name,
                                                    std::string_view version_id) {
  // Refused before the walk, so a stored version that happened to carry this id could not be
  // returned.
  if (version_id == kLiveGuardSlotVersionId) return failure("version_not_found");
  for (const LocalHistoryVersion& v : doc.versions) {
    if (v.id == version_id) return resolve_snapshot_of_version(data_root, drive_id, file_name, v);
  }
  return failure("version_not_found");
}

Result<VersionSnapshotRef> resolve_snapshot_of_version(const std::filesystem::path& data_root,
                                                       std::string_view drive_id, std::string_view file_name,
                                                       const LocalHistoryVersion& v) {
  if (v.id == kLiveGuardSlotVersionId) return failure("version_not_found");
  // A span of one, looked up by its own id, reuses the field mapping and blank-id rule of
  // version_snapshot_ref and must match.
  auto ref = version_snapshot_ref(std::span<const LocalHistoryVersion>(&v, 1), v.id);
  if (!ref.ok()) return ref;
  return locate_version_content_pool(data_root, load_history_storage_pools_config(data_root), drive_id, file_name,
                                     v.id, std::move(ref).value());
}

namespace {

bool is_delta(const LocalHistoryVersion& v) { return v.snapshot_rel.ends_with(kManifestSuffix); }

// Clamps before narrowing: 4294967296 gives 4294967295, where a plain cast would wrap to 0.
uint32_t saturated(uint64_t count) {
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

// Stops at the first version that isn't a delta: manifest, manifest, .bin, manifest counts 2, as
// the last one lies behind a full snapshot.
uint32_t delta_chain_length_newest_first(std::span<const LocalHistoryVersion> versions) {
  uint64_t count = 0;
  for (const LocalHistoryVersion& v : versions) {
    if (!is_delta(v)) break;
    ++count;
  }
  return saturated(count);
}

uint32_t delta_chain_length(std::span<const LocalHistoryVersion> versions) {
  // A list already newest first (as a saved document is) is its own stable order: only
  // its times are compared, no order is made.
  const bool newest_first = std::is_sorted(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
    // The strict comparison lets equal times pass as sorted: 30, 20, 20, 10 takes the short way.
    return a.timestamp_ms > b.timestamp_ms;
  });
  if (newest_first) return delta_chain_length_newest_first(versions);
  std::vector<const LocalHistoryVersion*> order;
  order.reserve(versions.size());
  for (const LocalHistoryVersion& v : versions) order.push_back(&v);
  // Pointers are sorted, leaving the caller's list untouched. Stability keeps equal times in list
  // order, as on the short way. Times 10 (.bin), 30 and 20 (both manifests) become 30, 20, 10 and
  // count 2.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->timestamp_ms > b->timestamp_ms; });
  uint64_t count = 0;
  for (const LocalHistoryVersion* v : order) {
    if (!is_delta(*v)) break;
    ++count;
  }
  return saturated(count);
}

}  // namespace kelvo::history
