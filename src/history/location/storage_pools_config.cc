/*
 * Loads and saves the storage pools setting and decides when two paths mean the same folder. The
 * load is lenient: it trims, clamps and drops entries until the config is usable, and falls back
 * to defaults when the file cannot be read or parsed. The save is strict: it trims, then refuses
 * the first broken rule with its own code, and writes only after every check has passed. Both
 * compare folders through one canonical lookup, whose answers a thread can share for the lifetime
 * of a SharedCanonicalFolders object.
 */
#include "history/location/storage_pools_config.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>

#include "base/move_aside.h"
#include "base/utf8.h"
#include "core/history_root.h"
#include "core/json_file.h"

namespace kelvo::history {

namespace {

IoError invalid(std::string code) { return IoError::with_message(IoErrorKind::invalid_input, std::move(code)); }

std::string pools_config_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The answers of the thread's SharedCanonicalFolders, while one lives; a handful.
thread_local std::vector<SharedCanonicalFolders::Answer>* t_shared_canonical = nullptr;

// Only successful answers are shared, and a shared one is returned without asking the disk, so a
// link changed while the sharing object lives goes unnoticed until that object is gone.
std::optional<std::filesystem::path> canonical_folder(const std::filesystem::path& folder) {
  if (t_shared_canonical != nullptr) {
    for (const SharedCanonicalFolders::Answer& answer : *t_shared_canonical)
      if (answer.folder.native() == folder.native()) return answer.canonical;
  }
  std::error_code ec;
  std::optional<std::filesystem::path> canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;  // asked again: the folder may be made meanwhile
  if (t_shared_canonical != nullptr) t_shared_canonical->push_back({folder, *canonical});
  return canonical;
}

// The components of `path` after those of `prefix`, or none when `prefix` is not a
// leading run of whole components of `path`.
std::optional<size_t> pools_components_after(const std::filesystem::path& prefix, const std::filesystem::path& path) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return std::nullopt;
  }
  size_t rest = 0;
  // Empty components come from a trailing separator and are not counted, so "/h/" has nothing
  // after "/h".
  for (; p != path.end(); ++p) {
    if (!p->empty()) ++rest;
  }
  return rest;
}

// Works on whole components: against a root "/d/h", the candidate "/d/h/p" is nested while "/d/h2"
// is distinct, though its text begins the same way.
PoolPathRelation relation_by_prefix(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto rest = pools_components_after(root, candidate);
  if (!rest) return PoolPathRelation::distinct;
  return *rest == 0 ? PoolPathRelation::same : PoolPathRelation::nested;
}

HistoryStoragePoolsConfig defaults() { return {}; }

}  // namespace

std::vector<size_t> pools_in_priority_order(const std::vector<SecondaryHistoryPool>& pools) {
  std::vector<size_t> order(pools.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Lower numbers come first. The sort must be stable, because equal priorities keep their list
  // order: priorities 5, 1, 5 give the indices 1, 0, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return pools[a].priority < pools[b].priority; });
  return order;
}

PoolPathRelation storage_pool_path_relation(const std::filesystem::path& history_root,
                                            const std::filesystem::path& candidate) {
  auto root = canonical_folder(history_root);
  auto folder = canonical_folder(candidate);
  // Resolved paths are compared first, which sees through links and differing spellings. A
  // distinct answer does not end the test; the comparisons by text below can still find the folder
  // inside the root.
  if (root && folder) {
    auto by_canonical = relation_by_prefix(*root, *folder);
    if (by_canonical != PoolPathRelation::distinct) return by_canonical;
  }
  // A candidate that does not exist yet has no canonical path, so its text is held against the
  // resolved root, and last against the root as it was given.
  if (root) {
    auto by_text = relation_by_prefix(*root, candidate);
    if (by_text != PoolPathRelation::distinct) return by_text;
  }
  return relation_by_prefix(history_root, candidate);
}

SharedCanonicalFolders::SharedCanonicalFolders() {
  // An inner object on the same thread changes nothing and leaves the outer one's answers in use.
  if (t_shared_canonical != nullptr) return;
  t_shared_canonical = &answers_;
  outermost_ = true;
}

SharedCanonicalFolders::~SharedCanonicalFolders() {
  // Only the object that installed its list may clear the pointer. If an inner one did, sharing
  // would stop early; if the outer one did not, the pointer would outlive the list.
  if (outermost_) t_shared_canonical = nullptr;
}

std::filesystem::path pool_root_key(const std::filesystem::path& folder) {
  auto canonical = canonical_folder(folder);
  // A folder that cannot be resolved is keyed by its path as written, so two spellings of a
  // missing folder count as two.
  return canonical ? *canonical : folder;
}

HistoryStoragePoolsConfig load_history_storage_pools_config(const std::filesystem::path& data_root) {
  auto bytes = read_file_capped(data_root, kHistoryStoragePoolsRel, kHistoryStoragePoolsMaxBytes);
  if (!bytes.ok()) {
    // Only an oversized file is moved aside; after any other read error, and after a parse error,
    // the file stays where it is.
    if (bytes.error().message == "file_too_large") {
      auto moved = move_aside(data_root / kHistoryStoragePoolsRel, "oversized");
      std::fprintf(stderr, "[history_storage_pools] %s is over %llu bytes; using defaults (%s)\n",
                   std::string(kHistoryStoragePoolsRel).c_str(),
                   static_cast<unsigned long long>(kHistoryStoragePoolsMaxBytes),
                   moved.ok() ? "moved aside" : "could not be moved aside");
    }
    return defaults();
  }
  auto read = kit::read_json_text<HistoryStoragePoolsConfig>(*bytes);
  if (!read.ok()) return defaults();
  HistoryStoragePoolsConfig config = std::move(read).value();

  if (config.schema == 0) config.schema = 1;
  config.spillover_usage_threshold_percent =
      std::clamp<uint8_t>(config.spillover_usage_threshold_percent, uint8_t{1}, uint8_t{100});
  // The cut follows list order and comes before the filtering, so entries dropped below still use
  // up places and priority does not save a late one.
  if (config.secondary_pools.size() > kMaxStoragePools) config.secondary_pools.resize(kMaxStoragePools);

  std::vector<SecondaryHistoryPool> kept;
  for (auto& pool : config.secondary_pools) {
    // Lengths are tested before trimming, so surrounding whitespace counts towards the limit, here
    // and in the save.
    if (pool.pool_id.size() > kMaxPoolIdBytes || pool.path.size() > kMaxPoolPathBytes) continue;
    pool.pool_id = pools_config_trimmed(pool.pool_id);
    if (pool.pool_id.empty() || pool.pool_id == "primary") continue;
    pool.path = pools_config_trimmed(pool.path);
    if (pool.bookmark) {
      pool.bookmark = pools_config_trimmed(*pool.bookmark);
      // A bad bookmark costs the pool only its bookmark, not its place in the list.
      if (pool.bookmark->empty() || pool.bookmark->size() > kMaxPoolBookmarkBytes) pool.bookmark.reset();
    }
    kept.push_back(std::move(pool));
  }

  std::vector<bool> duplicate(kept.size(), false);
  std::set<std::filesystem::path> seen;
  // Walking in priority order decides which of two pools on one folder stays: with priority 5
  // listed before priority 1, the second is kept. Pools without a path are never duplicates of
  // each other.
  for (size_t i : pools_in_priority_order(kept)) {
    if (kept[i].path.empty()) continue;
    if (!seen.insert(pool_root_key(kept[i].path)).second) duplicate[i] = true;
  }
  config.secondary_pools.clear();
  // Rebuilt by index, so the survivors keep their list order and not the priority order used to
  // choose them.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!duplicate[i]) config.secondary_pools.push_back(std::move(kept[i]));
  }

  if (config.spillover_enabled) {
    std::filesystem::path root = history_root(data_root);
    bool target = std::any_of(config.secondary_pools.begin(), config.secondary_pools.end(), [&](const auto& pool) {
      return !pool.path.empty() && storage_pool_path_relation(root, pool.path) == PoolPathRelation::distinct;
    });
    // Spill-over needs at least one pool outside the history root. Without one it is switched off
    // in the returned config only; the pools stay listed and the file is not rewritten.
    if (!target) config.spillover_enabled = false;
  }
  return config;
}

IoStatus save_history_storage_pools_config(const std::filesystem::path& data_root, HistoryStoragePoolsConfig config) {
  auto& pools = config.secondary_pools;
  if (pools.size() > kMaxStoragePools) return failure(invalid("invalid_input"));
  for (auto& pool : pools) {
    if (pool.pool_id.size() > kMaxPoolIdBytes || pool.path.size() > kMaxPoolPathBytes) {
      return failure(invalid("invalid_input"));
    }
    pool.pool_id = pools_config_trimmed(pool.pool_id);
    pool.path = pools_config_trimmed(pool.path);
    if (pool.bookmark) {
      pool.bookmark = pools_config_trimmed(*pool.bookmark);
      // A blank bookmark is stored as none, but an overlong one is refused here, where the load
      // would quietly drop it.
      if (pool.bookmark->empty()) pool.bookmark.reset();
      else if (pool.bookmark->size() > kMaxPoolBookmarkBytes) return failure(invalid("invalid_input"));
    }
  }
  if (config.schema == 0) return failure(invalid("storage_pool_invalid_schema"));
  if (config.spillover_usage_threshold_percent < 1 || config.spillover_usage_threshold_percent > 100) {
    return failure(invalid("storage_pool_invalid_spillover_threshold"));
  }
  std::set<std::string> ids;
  // Runs after the trimming above, so " a " and "a" collide as duplicates and a blank id is caught
  // as empty.
  for (const auto& pool : pools) {
    if (pool.pool_id.empty() || pool.pool_id == "primary") return failure(invalid("storage_pool_invalid_pool_id"));
    if (!ids.insert(pool.pool_id).second) return failure(invalid("storage_pool_duplicate_pool_id"));
  }
  std::filesystem::path root = history_root(data_root);
  for (const auto& pool : pools) {
    if (pool.path.empty()) continue;
    switch (storage_pool_path_relation(root, pool.path)) {
      case PoolPathRelation::same: return failure(invalid("storage_pool_same_as_primary"));
      case PoolPathRelation::nested: return failure(invalid("storage_pool_nested_in_primary"));
      case PoolPathRelation::distinct: break;
    }
  }
  std::set<std::filesystem::path> roots;
  for (const auto& pool : pools) {
    if (pool.path.empty()) continue;
    // Compares canonical keys, so two ids may not share one folder even when one of them reaches
    // it through a link.
    if (!roots.insert(pool_root_key(pool.path)).second) return failure(invalid("storage_pool_duplicate_secondary_root"));
  }
  // A non-empty path is enough at this point, because the loop above has already refused paths
  // that are the history root or lie inside it.
  if (config.spillover_enabled &&
      std::none_of(pools.begin(), pools.end(), [](const auto& pool) { return !pool.path.empty(); })) {
    return failure(invalid("storage_pool_spillover_no_resolvable_secondary"));
  }
  std::string text = kit::to_json_pretty(config);
  // Measured on the final text against the same limit the load reads with, so an accepted setting
  // is not later set aside as oversized.
  if (text.size() > kHistoryStoragePoolsMaxBytes) return failure(invalid("storage_pools_config_too_large"));
  return write_file_atomic(data_root, kHistoryStoragePoolsRel, text);
}

}  // namespace kelvo::history
