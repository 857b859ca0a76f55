/*
 * Answers which version is the head of a branch or of a whole file, from a process-wide cache with
 * a time limit and a byte limit. A query builds a key from drive, file and branch and looks it up;
 * on a miss it reads the file's history document, works out the head and stores it. Both kinds of
 * entry share one map, and a branch key begins with its file's key, so invalidating a file also
 * removes its branches. Answers of none are not stored.
 */
#include "history/branches/branch_head_cache.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_get.h"
#include "history/documents/file_history.h"
#include "history/documents/document_normalize.h"

namespace kelvo::history {
namespace {

using Instant = std::chrono::steady_clock::time_point;

struct HeadEntry {
  std::string version_id;
  Instant stored_at;
};

// An entry stored after `now` counts as fresh: callers read the clock before they wait for the
// mutex, so another thread may have stored a later time. The age is cut to whole seconds, so an
// entry stays fresh until just before kBranchHeadFreshSeconds + 1 seconds have passed.
bool is_fresh(const HeadEntry& entry, Instant now) {
  if (now <= entry.stored_at) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at).count() <= kBranchHeadFreshSeconds;
}

// The process's one cache. Every member is touched only under `mutex`.
class HeadCache {
 public:
  // A stale entry is a miss but stays in the map until a store replaces it, a sweep removes it, or
  // its file or the whole cache is dropped.
  std::optional<std::string> lookup(const std::string& key, Instant now) {
    std::lock_guard lock(mutex_);
    if (damaged_) return std::nullopt;
    try {
      auto it = entries_.find(key);
      if (it == entries_.end() || !is_fresh(it->second, now)) return std::nullopt;
      return it->second.version_id;
    } catch (...) {
      damaged_ = true;
      return std::nullopt;
    }
  }

  void store(const std::string& key, const std::string& version_id, Instant now) {
    const size_t bytes = entry_bytes(key, version_id);
    // An entry larger than the whole limit could not fit even in an empty cache, so it is turned
    // away before anything is dropped for it.
    if (bytes > kBranchHeadCacheMaxBytes) return;
    std::lock_guard lock(mutex_);
    if (damaged_) return;
    try {
      // The old entry under this key goes first, with its own size taken off; otherwise its bytes
      // would stay counted after the replacement, and they could force a needless sweep.
      if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= entry_bytes(it->first, it->second.version_id);
        entries_.erase(it);
      }
      // Reaching the entry count removes stale entries only, so fresh ones may carry the map past
      // that count. The byte limit is the firm one.
      if (entries_.size() >= kBranchHeadCacheSweepAt || bytes_ + bytes > kBranchHeadCacheMaxBytes) drop_stale(now);
      // Still over the bound with fresh entries only: they are all dropped, each
      // answered again from its document when next asked.
      if (bytes_ + bytes > kBranchHeadCacheMaxBytes) drop_all();
      entries_.insert_or_assign(key, HeadEntry{version_id, now});
      bytes_ += bytes;
    } catch (...) {
      damaged_ = true;
    }
  }

  // Takes no lock: the caller must hold `mutex_`, which is not recursive. Other threads go through
  // clear().
  void drop_all() {
    entries_.clear();
    bytes_ = 0;
  }

  void clear() {
    // Declared before the lock so that it is destroyed after it: the old entries are freed once
    // the mutex is released, and other threads do not wait for that.
    std::unordered_map<std::string, HeadEntry> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    bytes_ = 0;
  }

  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  // Erases `file` and every branch entry of it ("<file>::<branch>").
  void erase_file(const std::string& file) {
    std::lock_guard lock(mutex_);
    if (damaged_) return;
    try {
      const std::string branches = file + "::";
      std::erase_if(entries_, [&](const auto& item) {
        const bool gone = item.first == file || item.first.starts_with(branches);
        // The size is taken off here, while the key and id can still be read; the entry is erased
        // once the predicate returns true.
        if (gone) bytes_ -= entry_bytes(item.first, item.second.version_id);
        return gone;
      });
    } catch (...) {
      damaged_ = true;
    }
  }

 private:
  // What an entry holds: its key and id, the node and its share of the buckets.
  static size_t entry_bytes(const std::string& key, const std::string& version_id) {
    // An estimate, but one that depends only on the two lengths and constants, so adding and
    // removing an entry cancel out. A 30-byte key with a 20-byte id counts 114 bytes plus the size
    // of the pair.
    return key.size() + version_id.size() + sizeof(std::pair<const std::string, HeadEntry>) + 64;
  }

  void drop_stale(Instant now) {
    std::erase_if(entries_, [&](const auto& item) {
      const bool stale = !is_fresh(item.second, now);
      if (stale) bytes_ -= entry_bytes(item.first, item.second.version_id);
      return stale;
    });
  }

  std::mutex mutex_;
  std::unordered_map<std::string, HeadEntry> entries_;
  size_t bytes_ = 0;
  // Set when a map operation throws, since `bytes_` may then no longer match the entries. From
  // then on lookups miss and stores do nothing, so heads are worked out from the documents.
  bool damaged_ = false;
};

HeadCache& head_cache() {
  static HeadCache cache;
  return cache;
}

// "<length>:<drive id><length>:<file name>": the lengths keep a file name holding
// "::" from meeting the key of another file's branch.
std::string file_key(std::string_view drive_id, std::string_view file_name) {
  // Drive "d1" with file "a.txt" gives "2:d15:a.txt", and its branch "main" adds "::main". A file
  // itself named "a.txt::main" gives "2:d111:a.txt::main", a different key.
  std::string key = std::to_string(drive_id.size());
  key.append(":").append(drive_id).append(std::to_string(file_name.size())).append(":").append(file_name);
  return key;
}

Instant steady_now(const AppState& state) { return state.services->clock->steady_now(); }

// The file's document, read with one read handle the first time it is asked for.
class LazyHistory {
 public:
  LazyHistory(const AppState& state, std::string_view drive_id, std::string_view file_name)
      : state_(state), drive_id_(drive_id), file_name_(file_name) {}

  // The handle; none when the document exists but cannot be read.
  FileHistory* get() {
    if (!tried_) {
      // Set before the open, so a failed open is not tried again by this object.
      tried_ = true;
      auto opened = FileHistory::open_for_read(state_, drive_id_, FileKey::of(file_name_));
      if (opened.ok()) history_.emplace(std::move(opened).value());
    }
    return history_ ? &*history_ : nullptr;
  }

 private:
  const AppState& state_;
  // Borrowed, like the file name and the state: the object must not outlive the query that created
  // it.
  std::string_view drive_id_;
  std::string_view file_name_;
  bool tried_ = false;
  std::optional<FileHistory> history_;
};

// The stored head of the branch, else its base; none without such a branch.
std::optional<std::string> loaded_branch_head(LazyHistory& lazy, std::string_view normalized_id) {
  FileHistory* history = lazy.get();
  if (history == nullptr || !history->existed()) return std::nullopt;
  LocalHistory doc = history->doc();
  // Normalises the local `doc`, not the handle's document, which cached_file_head may still use
  // after a branch miss.
  local_history_normalize(doc);
  for (const LocalHistoryBranch& b : doc.branches) {
    if (normalize_branch_id(b.branch_id) != normalized_id) continue;
    if (b.head_version_id) return b.head_version_id;
    // The first matching branch decides: if it has neither a head nor a base, the answer is none
    // and later branches are not looked at.
    return b.base_version_id;
  }
  return std::nullopt;
}

std::optional<std::string> cached_branch_head(const AppState& state, std::string_view drive_id,
                                              std::string_view file_name, std::optional<std::string_view> branch_id,
                                              LazyHistory& lazy) {
  // No branch or a blank one is a miss without any reading; branch_or_file_head then goes on to
  // the file's head.
  if (!branch_id || trim_unicode_whitespace(*branch_id).empty()) return std::nullopt;
  const std::string normalized = normalize_branch_id(branch_id);
  std::string key = file_key(drive_id, file_name);
  // The key uses the normalised id, so spellings that normalise alike share one entry.
  key.append("::").append(trim_unicode_whitespace(normalized));
  if (auto cached = head_cache().lookup(key, steady_now(state))) return cached;

  auto head = loaded_branch_head(lazy, normalized);
  if (!head) return std::nullopt;
  // The clock is read again because loading takes time; the entry's age counts from after the
  // load.
  head_cache().store(key, *head, steady_now(state));
  return head;
}

std::optional<std::string> cached_file_head(const AppState& state, std::string_view drive_id,
                                            std::string_view file_name, LazyHistory& lazy) {
  const std::string key = file_key(drive_id, file_name);
  if (auto cached = head_cache().lookup(key, steady_now(state))) return cached;

  constexpr LocalHistoryGetOptions kOptions{.backfill_from_index = true, .resolve_pool_refs = true};
  FileHistory* history = lazy.get();
  // Reuses the handle a branch search may already have opened. Without a readable one, the
  // overload that takes no handle is asked instead.
  auto doc = history != nullptr ? local_history_get(state, drive_id, file_name, *history, kOptions)
                                : local_history_get(state, drive_id, file_name, kOptions);
  if (!doc.ok()) return std::nullopt;
  const LocalHistoryVersion* newest = nullptr;
  for (const LocalHistoryVersion& v : doc->versions) {
    // With equal timestamps the later one in the list wins: for 5, 9, 9 the third version is the
    // head.
    if (newest == nullptr || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
  }
  if (newest == nullptr) return std::nullopt;
  std::string head = newest->id;
  head_cache().store(key, head, steady_now(state));
  return head;
}

}  // namespace

std::optional<std::string> branch_head_cache_get(const AppState& state, std::string_view drive_id,
                                                 std::string_view file_name,
                                                 std::optional<std::string_view> branch_id) {
  LazyHistory lazy(state, drive_id, file_name);
  return cached_branch_head(state, drive_id, file_name, branch_id, lazy);
}

std::optional<std::string> branch_head_compute_and_cache(const AppState& state, std::string_view drive_id,
                                                         std::string_view file_name) {
  LazyHistory lazy(state, drive_id, file_name);
  return cached_file_head(state, drive_id, file_name, lazy);
}

std::optional<std::string> branch_or_file_head(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name,
                                               std::optional<std::string_view> branch_id) {
  // Shared by both steps, so a branch miss followed by the file's head opens the handle once, and
  // a branch found in the cache opens none.
  LazyHistory lazy(state, drive_id, file_name);
  if (auto head = cached_branch_head(state, drive_id, file_name, branch_id, lazy)) return head;
  return cached_file_head(state, drive_id, file_name, lazy);
}

void branch_head_cache_invalidate(std::string_view drive_id, std::string_view file_name) {
  head_cache().erase_file(file_key(drive_id, file_name));
}

void branch_head_cache_drop() { head_cache().clear(); }

// Includes stale entries that have not been removed yet.
size_t branch_head_cache_bytes() { return head_cache().bytes(); }

}  // namespace kelvo::history
