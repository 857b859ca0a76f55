// The local watcher's memory of what it last saw of each file: one table for all
// drives, kept for the life of the watcher; only entries of ignored files are dropped
// once a walk of everything no longer lists them (an editor's temporaries, each under
// a name of its own, would otherwise pile up for as long as the program runs). Keyed by the file key
// "<driveId>::<relative key>"; looked up with a string_view, so checking an unchanged
// file allocates nothing (a key is allocated once, when the file is first seen). The
// entries and their keys live in the table's own pool (base/long_lived_pool.h), not
// between the passing blocks of the captures that added them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelvo::watch {

// Why a remembered file is looked at again although it has not changed.
enum class SeenRetry : uint8_t {
  none,
  // The snapshot gate refused the save for its minimum interval: the settled content
  // is evaluated again at every turn until the gate lets it through or it changes.
  gate_interval,
  // The capture failed with a transient error: tried again once the back-off is over.
  capture,
  // Settled, but the turn's capture budget ran out before its capture: while the file
  // stays exactly as it settled, the next turn captures it without a new settle window,
  // in the place of its first sight (its group, its catch-up).
  budget,
  // The file cannot be read (permission denied, a folder in its place): reported once,
  // counted apart from the failed captures and read again once the back-off is over
  // (its permissions may be given back without a new change).
  unreadable,
};

// One per file the watcher knows: the wide fields first, so that the small ones share
// one word (40 bytes).
struct SeenFile {
  int64_t modified_ns = 0;   // the modification time remembered (compared as signed)
  int64_t retry_due_ms = 0;      // monotonic ms from which a capture retry may run
  uint64_t listed_in_walk = 0;   // ignored files: the number of the last walk that listed it
  uint64_t listed_in_scan = 0;   // the number of the last scan (full or marked) that listed it
  bool ignored = false;      // the ignore rules keep it out (they depend on the key only)
  SeenRetry retry = SeenRetry::none;
  uint8_t capture_failures = 0;  // transient capture failures since the last change
  uint8_t waiting_group = 0;     // budget: the capture group it was first seen in
  bool waiting_catch_up = false; // budget: it is one of its drive's catch-up
};

struct SeenFileKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// Made with the pool it allocates from (which must outlive it); a key is added as
// std::pmr::string(key, table.get_allocator()).
using SeenFilesTable =
    std::pmr::unordered_map<std::pmr::string, SeenFile, SeenFileKeyHash, std::equal_to<>>;

// Builds file keys in one buffer reused for every file of a turn: set the drive once,
// then key() for each relative key. The view stays valid until the next call.
class FileKeyBuffer {
 public:
  void set_drive(std::string_view drive_id) {
    text_.assign(drive_id);
    text_.append("::");
    prefix_ = text_.size();
  }
  std::string_view key(std::string_view relative_key) {
    text_.resize(prefix_);
    text_.append(relative_key);
    return text_;
  }

 private:
  std::string text_;
  size_t prefix_ = 0;
};

}  // namespace kelvo::watch
