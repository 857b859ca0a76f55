// The branch-head cache: which version is the newest of a branch, and of a whole
// file, remembered for a few seconds so that the open-version check of the file
// watchers' passes need not load the history document each time.
//
// One map for the whole process, behind one mutex, created on first use, of at most
// kBranchHeadCacheMaxBytes (keys, ids and nodes), cleared as a whole when the window
// closes (branch_head_cache_drop). Keys are the file's key followed by "::<normalised branch id>"
// (the branch's head) and the file's key alone (the file's newest version); the file's
// key holds the drive id and the file name each after its length, so no two files or
// branches share one, whatever their names hold. An entry
// is fresh while the whole seconds elapsed since it was stored, on the monotonic
// clock of state.services->clock, are at most kBranchHeadFreshSeconds (so up to just
// under 5 s); a stale entry is served no more and is overwritten by the next store.
// Stale entries are dropped when the map has grown past kBranchHeadCacheSweepAt
// entries or its byte bound; fresh ones too when the bound is still passed.
//
// The mutex is held only to look up and to store; loading and computing run without
// it, and the cache never takes a file's lock stripe while holding it (two threads
// may compute the same entry; the later store wins). Should the work under the mutex
// ever throw (an allocation failing), the cache counts as damaged for the rest of the
// process: lookups miss, stores and invalidations do nothing, and the answers come
// from loading the document. Nothing here fails or throws; a load failure, a missing
// branch or a missing head gives none.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace kelvo::history {

inline constexpr long long kBranchHeadFreshSeconds = 4;
inline constexpr size_t kBranchHeadCacheSweepAt = 4096;
inline constexpr size_t kBranchHeadCacheMaxBytes = size_t{1} << 20;

// The head of the file's branch `branch_id` (its headVersionId, else its
// baseVersionId, in the stored document after normalising): a fresh cache entry, or
// read (a read handle, file_history.h) and stored. None for an absent or blank branch
// id, a document that cannot be loaded, no such branch, or a branch without head and
// base.
std::optional<std::string> branch_head_cache_get(const AppState& state, std::string_view drive_id,
                                                 std::string_view file_name,
                                                 std::optional<std::string_view> branch_id);

// The id of the file's newest version over all branches (greatest timestampMs, the
// later one in the list on equal times): a fresh cache entry, or from the history for
// use (local_history_get with the index back-fill and pool references) and stored.
// None when it cannot be loaded or has no versions. The caller holds no stripe.
std::optional<std::string> branch_head_compute_and_cache(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name);

// The head an open-version check compares with: branch_head_cache_get of `branch_id`,
// else (no branch id, or no head found for it) branch_head_compute_and_cache of the
// file, the file's document read at most once for both (one read handle, opened at
// the first entry not fresh in the cache). The caller holds no stripe.
std::optional<std::string> branch_or_file_head(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name,
                                               std::optional<std::string_view> branch_id);

// Forgets the file's newest version and the heads of all its branches, so that a check
// right after a version is recorded or restored never answers the head before it.
// Called after a version is recorded or a version restored.
void branch_head_cache_invalidate(std::string_view drive_id, std::string_view file_name);

// Forgets every entry (the window closed: nobody is shown a head for a while).
void branch_head_cache_drop();

// The memory the entries hold now, as the bound counts it.
size_t branch_head_cache_bytes();

}  // namespace kelvo::history
