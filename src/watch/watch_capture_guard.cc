/*
 * Hands out the capture mutex as a lock that the caller then owns, and keeps the gate table behind
 * a second mutex, copying entries in and out so that no caller holds a reference into it.
 */
#include "watch/watch_capture_guard.h"


namespace kelvo::watch {

std::unique_lock<std::mutex> WatchCaptureGuard::lock_capture() { return std::unique_lock(capture_mutex_); }

std::optional<SnapshotGateMemory> WatchCaptureGuard::gate_memory(std::string_view key) const {
  std::lock_guard lock(gate_mutex_);
  auto it = gate_.find(key);
  if (it == gate_.end()) return std::nullopt;
  return it->second;
}

void WatchCaptureGuard::remember_gate(std::string_view key, const SnapshotGateMemory& memory) {
  std::lock_guard lock(gate_mutex_);
  gate_.insert_or_assign(std::pmr::string(key, gate_.get_allocator()), memory);
}

}  // namespace kelvo::watch
