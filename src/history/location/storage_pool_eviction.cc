/*
 * Moves older versions' files out of the history root into a storage pool's folder, oldest first,
 * a bounded number per run. Both entry points take the eviction lock and go through evict_locked,
 * which checks the target, lists candidates and hands them one by one to EvictionBatch. For each
 * version the order is copy, record the pool in the document, then delete at the source, so a stop
 * in between leaves the document naming a folder that still holds the files. The file's stripe is
 * not held while copying, so the version is tested again before it is recorded.
 */
#include "history/location/storage_pool_eviction.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_lock.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_locks.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_gc.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/verified_copy.h"
#include "history/records/history_index.h"
#include "history/versions/stored_file_delete.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// The eviction lock's mutex and, under it, when the last automatic eviction started.
std::mutex& eviction_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Kept in memory only, so the interval is counted per process and starts anew with it; empty until
// the first automatic run.
std::optional<std::chrono::steady_clock::time_point>& last_auto_eviction_start() {
  static std::optional<std::chrono::steady_clock::time_point> stamp;
  return stamp;
}

IoResult<ProcessFileLock> lock_eviction(const fs::path& data_root) {
  return ProcessFileLock::acquire(eviction_mutex(), data_lock_file(data_root, "storage_pool_eviction"));
}

IoError eviction_error(IoErrorKind kind, std::string_view code) { return IoError::with_message(kind, std::string(code)); }

// The sum is taken in 64 bits, where it cannot wrap, and capped: 4294967295 + 1 stays 4294967295.
uint32_t add_saturating_u32(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

bool eviction_is_regular_file(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link counts as not regular even when its target is
  // a file.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The id of the document's newest version: the greatest timestampMs, equal times
// decided by the greater id.
const std::string* eviction_newest_id(const LocalHistory& doc) {
  // Gives a pointer into doc, valid only while its versions stay unchanged, and null for a
  // document without versions. With (100, "a"), (100, "b") and (90, "c") it is "b".
  const LocalHistoryVersion* newest = nullptr;
  for (const auto& v : doc.versions) {
    if (!newest || v.timestamp_ms > newest->timestamp_ms ||
        (v.timestamp_ms == newest->timestamp_ms && v.id > newest->id))
      newest = &v;
  }
  return newest ? &newest->id : nullptr;
}

// Whether the version stays where it is whatever its files: the Live Guard slot, a
// pinned version, one in another pool, one without content, the newest.
bool eviction_excluded(const LocalHistoryVersion& v, const std::string* newest) {
  if (v.id == kLiveGuardSlotVersionId || v.pinned) return true;
  if (v.storage_pool_id) {
    // An unset, blank or "primary" pool id stands for the history root; another id means the files
    // already lie elsewhere.
    const std::string_view pool = trim_unicode_whitespace(*v.storage_pool_id);
    if (!pool.empty() && pool != "primary") return true;
  }
  if (is_blank(v.snapshot_rel)) return true;
  return newest != nullptr && v.id == *newest;
}

// Names a version without keeping its record, because the document may change before the version's
// turn comes and is then loaded again.
struct EvictionCandidate {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
  uint64_t timestamp_ms = 0;
};

IoError eviction_listing_error(const std::error_code& ec) { return IoError::from_errno(ec.value()); }

// The movable versions of every document in the history root's "local" folder. The
// drive and file come from each document, which must lie in its own folder.
IoResult<std::vector<EvictionCandidate>> collect_eviction_candidates(const fs::path& history) {
  std::vector<EvictionCandidate> found;
  const fs::path local = history / "local";
  struct stat st {};
  if (::lstat(local.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return found;
  std::error_code ec;
  for (fs::directory_iterator drives(local, ec), end; drives != end; drives.increment(ec)) {
    if (ec) break;
    const auto drive_type = drives->symlink_status(ec).type();
    if (ec) break;
    if (drive_type != fs::file_type::directory) continue;
    for (fs::directory_iterator files(drives->path(), ec); !ec && files != end; files.increment(ec)) {
      const auto file_type = files->symlink_status(ec).type();
      if (ec) break;
      if (file_type != fs::file_type::directory) continue;
      const fs::path doc_path = files->path() / "history.json";
      if (!eviction_is_regular_file(doc_path)) continue;
      auto doc = local_history_read_abs(doc_path);
      // An unreadable document is passed over, but a failure to list a folder breaks out of both
      // loops and fails the whole listing below.
      if (!doc.ok()) continue;
      const std::string folder_rel = "History/local/" + drives->path().filename().string() + "/" +
                                     files->path().filename().string();
      // Later steps open the document by its drive and file name; were it lying in a different
      // folder, they would work on another document than the one read here.
      if (local_history_dir_rel_path(doc->drive_id, doc->file_name) != folder_rel) continue;
      const std::string* newest = eviction_newest_id(*doc);
      for (const auto& v : doc->versions) {
        if (eviction_excluded(v, newest)) continue;
        auto source = history_rel_to_abs(history, trim_unicode_whitespace(v.snapshot_rel));
        // Versions whose snapshot is not in the history root are left out here, so they use up
        // none of the batch.
        if (!source.ok() || !eviction_is_regular_file(*source)) continue;
        found.push_back({doc->drive_id, doc->file_name, v.id, v.timestamp_ms});
      }
    }
    if (ec) break;
  }
  if (ec) return failure(eviction_listing_error(ec));
  // Oldest first, with the smaller id ahead at equal times: (100, "b"), (100, "a"), (50, "z")
  // become "z", "a", "b".
  std::stable_sort(found.begin(), found.end(), [](const EvictionCandidate& a, const EvictionCandidate& b) {
    return a.timestamp_ms != b.timestamp_ms ? a.timestamp_ms < b.timestamp_ms : a.version_id < b.version_id;
  });
  return found;
}

// One file to copy; chunk marks a file that other versions of the same document may share, so it
// is not deleted without a look at the manifests.
struct EvictionPlannedFile {
  fs::path source;
  fs::path destination;
  std::optional<std::string> sha256;  // the bytes the file must hold, when known
  bool chunk = false;
};

// The same relative path is used under both roots, which is why recording a move changes the pool
// id alone and leaves the version's stored paths as they are.
IoResult<EvictionPlannedFile> eviction_plan_rel(const fs::path& history, const fs::path& target, std::string_view rel,
                               std::optional<std::string> sha256) {
  auto source = history_rel_to_abs(history, rel);
  if (!source.ok()) return std::move(source).take_failure();
  auto destination = history_rel_to_abs(target, rel);
  if (!destination.ok()) return std::move(destination).take_failure();
  return EvictionPlannedFile{*source, *destination, std::move(sha256), false};
}

// The files a version's move copies, chunks first and its manifest after them, then
// its thumbnails.
IoResult<std::vector<EvictionPlannedFile>> plan_version_files(const fs::path& history, const fs::path& target,
                                                      std::string_view drive_id, std::string_view file_name,
                                                      const LocalHistoryVersion& v) {
  std::vector<EvictionPlannedFile> files;
  const std::string_view snapshot = trim_unicode_whitespace(v.snapshot_rel);
  if (snapshot.ends_with(kManifestSuffix)) {
    auto manifest_file = eviction_plan_rel(history, target, snapshot, std::nullopt);
    if (!manifest_file.ok()) return std::move(manifest_file).take_failure();
    if (!eviction_is_regular_file(manifest_file->source)) return failure(eviction_error(IoErrorKind::not_found, "snapshot_file_missing"));
    auto manifest = load_local_delta_manifest(manifest_file->source);
    if (!manifest.ok()) return std::move(manifest).take_failure();
    if (auto verified = verify_local_delta_manifest(*manifest); !verified.ok()) return std::move(verified).take_failure();
    auto segments = parse_history_local_rel_path(snapshot);
    if (!segments) return failure(eviction_error(IoErrorKind::invalid_data, "bad_manifest_rel"));
    const std::string chunk_dir = local_chunk_dir_rel(segments->drive_segment, segments->file_segment);
    for (const ChunkEntry& chunk : manifest->chunks) {
      auto source = resolve_chunk_path(history, chunk_dir, chunk.hash);
      if (!source.ok()) return std::move(source).take_failure();
      auto destination = resolve_chunk_path(target, chunk_dir, chunk.hash);
      if (!destination.ok()) return std::move(destination).take_failure();
      files.push_back({*source, *destination, chunk.hash, true});
    }
    // Last, so that a manifest appears in the target only after the chunks it lists; a copy that
    // stops early leaves chunks but no manifest naming absent ones.
    files.push_back(std::move(*manifest_file));
  } else {
    auto full = eviction_plan_rel(history, target, snapshot,
                         expected_content_sha256({std::string(snapshot), std::nullopt, v.content_hash}));
    if (!full.ok()) return std::move(full).take_failure();
    files.push_back(std::move(*full));
  }
  const std::string hq = version_thumb_hq_rel_path(drive_id, file_name, v.id);
  const std::string_view thumb = trim_unicode_whitespace(v.thumb_rel);
  for (std::string_view rel : {thumb, std::string_view(hq)}) {
    if (rel.empty() || (rel == hq && thumb == hq)) continue;
    // A thumbnail with a bad path or no file is left out of the plan, whereas a missing manifest
    // or a bad snapshot path stops it.
    auto planned = eviction_plan_rel(history, target, rel, std::nullopt);
    if (planned.ok() && eviction_is_regular_file(planned->source)) files.push_back(std::move(*planned));
  }
  return files;
}

// Carries what stays the same for a run and moves its candidates one at a time. It keeps state and
// config by reference, so both must outlive it, and evict_locked uses it under the eviction lock.
class EvictionBatch {
 public:
  EvictionBatch(const AppState& state, const HistoryStoragePoolsConfig& config, std::string target_id, fs::path history,
        fs::path target)
      : state_(state), config_(config), target_id_(std::move(target_id)), history_(std::move(history)),
        target_(std::move(target)) {}

  // Moves one candidate; its copied bytes, or none when it was not moved.
  std::optional<uint64_t> move(const EvictionCandidate& c) {
    std::string snapshot;
    std::vector<EvictionPlannedFile> planned;
    {
      auto loaded = FileHistory::open_for_read(state_, c.drive_id, FileKey::of(c.file_name));
      if (!loaded.ok() || !loaded->existed()) return std::nullopt;
      // Tested again because the list was made earlier: the version may since have been pinned,
      // removed or left as the newest.
      const LocalHistoryVersion* version = find_movable(loaded->doc(), c.version_id);
      if (version == nullptr) return std::nullopt;
      auto plan = plan_version_files(history_, target_, c.drive_id, c.file_name, *version);
      if (!plan.ok()) return std::nullopt;
      snapshot = trim_unicode_whitespace(version->snapshot_rel);
      planned = std::move(*plan);
    }

    std::vector<const EvictionPlannedFile*> written;  // the copies this move made, for a rollback
    uint64_t bytes = 0;
    for (const EvictionPlannedFile& file : planned) {
      auto copied = copy_file_verified(file.source, target_, file.destination, file.sha256);
      if (!copied.ok()) {
        // roll_back needs the stripe, which is not held during the copying, so it is taken here.
        auto stripe = history_file_lock(state_.root, c.drive_id, c.file_name);
        roll_back(c, written);
        return std::nullopt;
      }
      // A file that was already in place is not listed: it may belong to another version's
      // manifest, and a rollback must leave it.
      if (copied->written) written.push_back(&file);
      bytes = add_saturating(bytes, copied->bytes);
    }
    if (auto* probe = state_.services->find<StoragePoolEvictionProbe>(); probe && probe->before_record)
      probe->before_record(c.version_id);

    // The record: one load, change and save under the file's stripe, the version
    // tested again there.
    auto history = FileHistory::open_for_write(state_, c.drive_id, FileKey::of(c.file_name));
    if (!history.ok()) {
      auto stripe = history_file_lock(state_.root, c.drive_id, c.file_name);
      roll_back(c, written);
      return std::nullopt;
    }
    const LocalHistoryVersion* still = history->existed() ? find_movable(history->doc(), c.version_id) : nullptr;
    // A changed snapshot path would mean that the copies belong to content the version no longer
    // points to, so they are dropped like those of a version that may no longer move.
    if (still == nullptr || trim_unicode_whitespace(still->snapshot_rel) != snapshot) {
      roll_back(c, written);
      return std::nullopt;
    }
    for (auto& v : history->edit().versions)
      if (v.id == c.version_id) v.storage_pool_id = target_id_;
    // Up to this commit the history root's files are untouched, so a failure needs only the copies
    // removed.
    if (!history->commit(config_).ok()) {
      roll_back(c, written);
      return std::nullopt;
    }
    // Recorded: the history root's files go, through the checked delete, and then the
    // version's chunks there that no manifest left beside them names.
    for (const EvictionPlannedFile& file : planned) {
      // The manifest goes before the chunks are looked at, or it would still name them all and
      // none would be deleted. Failed deletes are ignored: the move is already recorded and they
      // cost only room.
      if (!file.chunk) (void)delete_stored_file_checked(history_, file.source);
    }
    // With chunks x and y in the moved version and y and z in one that stays, only x is deleted.
    // When a manifest cannot be read the set is absent and this step deletes no chunk.
    if (auto named = chunks_named_in(history_, c)) {
      for (const EvictionPlannedFile& file : planned) {
        if (file.chunk && file.sha256 && !named->contains(*file.sha256))
          (void)delete_stored_file_checked(history_, file.source);
      }
    }
    (void)delta_gc_local_chunks(state_, config_, c.drive_id, c.file_name);
    return bytes;
  }

 private:
  static const LocalHistoryVersion* find_movable(const LocalHistory& doc, const std::string& version_id) {
    const std::string* newest = eviction_newest_id(doc);
    for (const auto& v : doc.versions)
      if (v.id == version_id) return eviction_excluded(v, newest) ? nullptr : &v;
    return nullptr;
  }

  // Removes the copies a failed move made in the target: its manifest, snapshot and
  // thumbnails, then the chunks it wrote that no manifest left in the file's folder
  // there lists (none when one of them cannot be read). The caller holds the file's
  // stripe, so no capture writes the file's chunks meanwhile.
  void roll_back(const EvictionCandidate& c, const std::vector<const EvictionPlannedFile*>& written) {
    for (const EvictionPlannedFile* file : written) {
      if (!file->chunk) (void)delete_stored_file_checked(target_, file->destination);
    }
    // Read after the manifests above were removed, so that the failed move's own manifest does not
    // keep its chunks.
    auto named = chunks_named_in(target_, c);
    if (!named) return;
    for (const EvictionPlannedFile* file : written) {
      if (file->chunk && file->sha256 && !named->contains(*file->sha256))
        (void)delete_stored_file_checked(target_, file->destination);
    }
  }

  // The chunks the manifests left in the file's folder under `root` list; none when
  // one of them cannot be read.
  static std::optional<std::unordered_set<std::string>> chunks_named_in(const fs::path& root,
                                                                       const EvictionCandidate& c) {
    std::unordered_set<std::string> named;
    auto folder = history_rel_to_abs(root, local_history_dir_rel_path(c.drive_id, c.file_name));
    if (!folder.ok()) return std::nullopt;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().ends_with(kManifestSuffix)) continue;
      auto manifest = load_local_delta_manifest(it->path());
      // A single unreadable manifest makes the answer unknown, since a chunk only it lists would
      // otherwise look unused.
      if (!manifest.ok()) return std::nullopt;
      for (const ChunkEntry& chunk : manifest->chunks) named.insert(chunk.hash);
    }
    // A missing folder holds no manifests and gives the empty set; a different listing error gives
    // none.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    return named;
  }

  const AppState& state_;
  const HistoryStoragePoolsConfig& config_;
  std::string target_id_;
  fs::path history_;
  fs::path target_;
};

// The configured pool of the id: the first in priority order with that trimmed id.
const SecondaryHistoryPool* configured_pool(const HistoryStoragePoolsConfig& config, std::string_view id) {
  const SecondaryHistoryPool* first = nullptr;
  for (size_t i : pools_in_priority_order(config.secondary_pools)) {
    const auto& pool = config.secondary_pools[i];
    if (trim_unicode_whitespace(pool.pool_id) != id) continue;
    // A pool with a path wins over an earlier one without; the pathless one is kept so that the
    // caller can report an unresolved target rather than an unknown id.
    if (!is_blank(pool.path)) return &pool;
    if (!first) first = &pool;
  }
  return first;
}

IoResult<StoragePoolEvictionResult> evict_locked(const AppState& state, const HistoryStoragePoolsConfig& config,
                                                 std::string_view target_pool_id, uint32_t batch_size) {
  const std::string target_id(trim_unicode_whitespace(target_pool_id));
  if (target_id.empty() || target_id == "primary")
    return failure(eviction_error(IoErrorKind::invalid_input, "storage_pool_eviction_invalid_target"));
  const SecondaryHistoryPool* pool = configured_pool(config, target_id);
  if (pool == nullptr) return failure(eviction_error(IoErrorKind::invalid_input, "storage_pool_eviction_unknown_pool_id"));
  const fs::path history = history_root(state.root);
  const fs::path target = storage_pool_root(state.root, config, target_id);
  if (is_blank(pool->path)) return failure(eviction_error(IoErrorKind::invalid_input, "storage_pool_eviction_target_unresolved"));
  // Folders that are not distinct are refused, because the delete after the record could then
  // remove the very files the version had just been recorded to use.
  if (storage_pool_path_relation(history, target) != PoolPathRelation::distinct)
    return failure(eviction_error(IoErrorKind::invalid_input, "storage_pool_eviction_target_resolves_primary"));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure(eviction_error(IoErrorKind::not_found, "storage_pool_eviction_target_missing"));

  StoragePoolEvictionResult result;
  result.target_pool_id = target_id;
  result.max_versions_requested = std::max<uint32_t>(batch_size, 1);
  auto candidates = collect_eviction_candidates(history);
  if (!candidates.ok()) return std::move(candidates).take_failure();
  EvictionBatch batch(state, config, target_id, history, target);
  uint32_t budget = result.max_versions_requested;
  for (const EvictionCandidate& c : *candidates) {
    if (budget == 0) break;
    // The budget counts attempts, not moves: with a batch of 3 and four candidates of which the
    // second fails, the result is 2 moved, 1 skipped and the fourth untouched.
    --budget;
    if (auto bytes = batch.move(c)) {
      result.versions_moved = add_saturating_u32(result.versions_moved, 1);
      result.bytes_moved = add_saturating(result.bytes_moved, *bytes);
    } else {
      result.skipped = add_saturating_u32(result.skipped, 1);
    }
  }
  return result;
}

}  // namespace

IoResult<StoragePoolEvictionResult> storage_pool_evict_versions(const AppState& state,
                                                                const HistoryStoragePoolsConfig& config,
                                                                std::string_view target_pool_id, uint32_t batch_size) {
  // Held for the whole run, so evictions follow one another. The time stamp of the automatic runs
  // is neither read nor set here.
  auto lock = lock_eviction(state.root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return evict_locked(state, config, target_pool_id, batch_size);
}

std::optional<std::string> auto_eviction_target_pool(const HistoryStoragePoolsConfig& config) {
  for (size_t i : pools_in_priority_order(config.secondary_pools)) {
    const auto& pool = config.secondary_pools[i];
    const std::string_view id = trim_unicode_whitespace(pool.pool_id);
    // Only the first usable pool is named; whether its folder exists is left for evict_locked to
    // test.
    if (id.empty() || id == "primary" || is_blank(pool.path)) continue;
    return std::string(id);
  }
  return std::nullopt;
}

void storage_pool_auto_evict_after_checkpoint(const AppState& state, const HistoryStoragePoolsConfig& config) {
  if (!config.spillover_enabled || config.secondary_pools.empty()) return;
  // A setting of 0 becomes 1 and 250 becomes 100. With 90, a volume 89 percent full stops at the
  // next test and one at 90 goes on.
  const unsigned threshold = std::clamp<unsigned>(config.spillover_usage_threshold_percent, 1, 100);
  if (history_volume_used_percent(state.root, *state.services) < threshold) return;
  auto target = auto_eviction_target_pool(config);
  if (!target) return;
  auto lock = lock_eviction(state.root);
  if (!lock.ok()) return;
  const auto now = state.services->clock->steady_now();
  auto& last = last_auto_eviction_start();
  if (last && now - *last < kAutoEvictionInterval) return;
  // Set before the run, so a run that fails or moves nothing also starts the interval.
  last = now;
  auto result = evict_locked(state, config, *target, kAutoEvictionMaxVersions);
  if (result.ok() && (result->versions_moved != 0 || result->bytes_moved != 0))
    emit_storage_pool_eviction_finished(*state.services, "auto", *result);
}

void emit_storage_pool_eviction_finished(const Services& services, std::string_view trigger,
                                         const StoragePoolEvictionResult& result) {
  nlohmann::ordered_json payload;
  payload["trigger"] = trigger;
  payload["targetPoolId"] = result.target_pool_id;
  payload["maxVersionsRequested"] = result.max_versions_requested;
  payload["versionsMoved"] = result.versions_moved;
  payload["bytesMoved"] = result.bytes_moved;
  payload["skipped"] = result.skipped;
  services.emit(kEvictionFinishedEvent, payload.dump());
}

}  // namespace kelvo::history
