#include "history/file_lock_stripes.h"

#include <array>
#include <mutex>

#include "base/siphash.h"

namespace kelvo::history {
namespace {

// Created whole on first use and never destroyed, so a holder still running while the
// process exits never meets a destroyed mutex.
std::array<std::mutex, kHistoryLockStripes>& stripes() {
  static auto* table = new std::array<std::mutex, kHistoryLockStripes>();
  return *table;
}

}  // namespace

HistoryFileLock::HistoryFileLock(HistoryFileLock&& other) noexcept : stripe_(other.stripe_) {
  other.stripe_ = kNone;
}

HistoryFileLock& HistoryFileLock::operator=(HistoryFileLock&& other) noexcept {
  if (this != &other) {
    release();
    stripe_ = other.stripe_;
    other.stripe_ = kNone;
  }
  return *this;
}

HistoryFileLock::~HistoryFileLock() { release(); }

void HistoryFileLock::release() {
  if (stripe_ == kNone) return;
  stripes()[stripe_].unlock();
  stripe_ = kNone;
}

size_t history_lock_stripe_index(std::string_view drive_id, std::string_view file_name) {
  return size_t(siphash13_texts({drive_id, file_name}) & (kHistoryLockStripes - 1));
}

HistoryFileLock history_file_lock(std::string_view drive_id, std::string_view file_name) {
  const size_t stripe = history_lock_stripe_index(drive_id, file_name);
  stripes()[stripe].lock();
  return HistoryFileLock(stripe);
}

}  // namespace kelvo::history
