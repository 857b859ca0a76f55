// The local watcher's capture lock and its gate memory table: one object that the
// watcher owns for the life of its thread and hands, by reference, to every drive
// turn and to the opened-copy pass. Nothing of it is process-wide, so each test
// builds a fresh one.
//
// Locks (docs/ARCHITECTURE.md "Locks"): the capture lock guards no data; it keeps
// a turn's captures (all of them, on its workers) and the opened-copy pass's apart and is taken before any lock
// of the capture (the I/O lock, the history index lock, a file's stripe). The gate
// memory's own mutex is innermost: held only inside gate_memory/remember_gate, never
// while anything else is taken.
#pragma once

#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/long_lived_pool.h"
#include "watch/snapshot_gate.h"

namespace kelvo::watch {

class WatchCaptureGuard {
 public:
  // Takes the capture lock. A turn holds it while its captures run (from the end of its
  // settle window until its last capture is recorded); the opened-copy pass holds it
  // around its own capture. Not re-entrant.
  [[nodiscard]] std::unique_lock<std::mutex> lock_capture();

  // The last content the watcher captured (or took as its starting point) for `key`,
  // or none. A turn's key is its file key ("<driveId>::<relative key>"), the opened-copy
  // pass's is isolated_copy_gate_key (open_copy_watch.h).
  std::optional<SnapshotGateMemory> gate_memory(std::string_view key) const;

  // Records `memory` for `key`, replacing an earlier entry. Entries are never removed.
  void remember_gate(std::string_view key, const SnapshotGateMemory& memory);

 private:
  std::mutex capture_mutex_;
  mutable std::mutex gate_mutex_;
  // One entry per file captured, in a pool of its own (base/long_lived_pool.h), taken
  // under gate_mutex_ like the table.
  LongLivedPool gate_pool_;
  std::pmr::map<std::pmr::string, SnapshotGateMemory, std::less<>> gate_{&gate_pool_};
};

}  // namespace kelvo::watch
