/*
 * Keeps one process-wide override of the write limit, read afresh on each call, with zero standing
 * for no override.
 */
#include "history/documents/document_size_limit.h"

#include <atomic>

namespace kelvo::history {
namespace {

std::atomic<uint64_t> write_limit_for_testing{0};

}  // namespace

uint64_t local_history_write_max_bytes() {
  const uint64_t set = write_limit_for_testing.load(std::memory_order_relaxed);
  return set == 0 ? kLocalHistoryWriteMaxBytes : set;
}

void local_history_set_write_max_bytes_for_testing(uint64_t bytes) {
  // Relaxed order is enough, since no other data is published through this number.
  write_limit_for_testing.store(bytes, std::memory_order_relaxed);
}

}  // namespace kelvo::history
