/*
 * Hashes a drive id and file name to one of a fixed table of mutexes, each paired with a lock
 * file, and hands out guards that own both. The acquiring functions lock the mutex first, then the
 * file, and build a guard only once both are held. Releasing a guard undoes the pair in reverse. A
 * per-thread count of held stripes lets the non-waiting path give up early, so a guard has to be
 * released on the thread that took it.
 */
#include "history/documents/file_lock_stripes.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/siphash.h"
#include "core/data_locks.h"

namespace kelvo::history {
namespace {

// Created whole on first use and never destroyed, so a holder still running while the
// process exits never meets a destroyed mutex.
std::array<std::mutex, kHistoryLockStripes>& stripes() {
  static auto* table = new std::array<std::mutex, kHistoryLockStripes>();
  return *table;
}

// The stripes this thread holds: a thread that holds one never tries another (the
// mutexes are not re-entrant, and try_lock on a mutex this thread owns is undefined).
thread_local int held_here = 0;

}  // namespace

HistoryFileLock::HistoryFileLock(size_t stripe, FileLock file) : stripe_(stripe), file_(std::move(file)) {
  ++held_here;
}

// The count held_here stays as it is: the stripe changes guards, and the emptied source no longer
// lowers the count when it is destroyed.
HistoryFileLock::HistoryFileLock(HistoryFileLock&& other) noexcept
    : stripe_(other.stripe_), file_(std::move(other.file_)) {
  other.stripe_ = kNone;
}

HistoryFileLock& HistoryFileLock::operator=(HistoryFileLock&& other) noexcept {
  if (this != &other) {
    // The stripe held so far is given up first; overwriting stripe_ without this would leave its
    // mutex locked for good.
    release();
    stripe_ = other.stripe_;
    file_ = std::move(other.file_);
    other.stripe_ = kNone;
  }
  return *this;
}

HistoryFileLock::~HistoryFileLock() { release(); }

void HistoryFileLock::release() {
  if (stripe_ == kNone) return;
  // The file lock goes before the mutex, so the next thread here to get the mutex does not meet
  // this guard's file lock.
  file_.release();
  stripes()[stripe_].unlock();
  stripe_ = kNone;
  --held_here;
}

size_t history_lock_stripe_index(std::string_view drive_id, std::string_view file_name) {
  // The mask works as a remainder only while the stripe count is a power of two: a hash of 200
  // gives 200 & 63 = 8.
  return size_t(siphash13_texts({drive_id, file_name}) & (kHistoryLockStripes - 1));
}

std::filesystem::path history_stripe_lock_file(const std::filesystem::path& data_root, size_t stripe) {
  char name[32];
  std::snprintf(name, sizeof name, "history-stripe-%02zu", stripe);
  return data_lock_file(data_root, name);
}

HistoryFileLock history_file_lock(const std::filesystem::path& data_root, std::string_view drive_id,
                                  std::string_view file_name) {
  const size_t stripe = history_lock_stripe_index(drive_id, file_name);
  stripes()[stripe].lock();
  const auto lock_file = history_stripe_lock_file(data_root, stripe);
  auto file = FileLock::acquire(lock_file);
  if (!file.ok()) {
    // No guard exists yet to unlock the mutex, so it is done by hand.
    stripes()[stripe].unlock();
    std::fprintf(stderr, "[history] cannot lock %s: %s\n", lock_file.c_str(), file.error().message.c_str());
    return HistoryFileLock();
  }
  return HistoryFileLock(stripe, std::move(file).value());
}

HistoryFileLock history_try_file_lock(const std::filesystem::path& data_root, std::string_view drive_id,
                                      std::string_view file_name) {
  if (held_here > 0) return HistoryFileLock();
  const size_t stripe = history_lock_stripe_index(drive_id, file_name);
  if (!stripes()[stripe].try_lock()) return HistoryFileLock();
  const auto lock_file = history_stripe_lock_file(data_root, stripe);
  auto file = FileLock::try_acquire(lock_file);
  // An error is logged below; a lock merely held elsewhere returns an empty guard silently.
  if (!file.ok() || !*file) {
    stripes()[stripe].unlock();
    if (!file.ok())
      std::fprintf(stderr, "[history] cannot lock %s: %s\n", lock_file.c_str(), file.error().message.c_str());
    return HistoryFileLock();
  }
  return HistoryFileLock(stripe, std::move(file).value());
}

std::vector<HistoryFileLock> history_lock_every_stripe(const std::filesystem::path& data_root) {
  std::vector<HistoryFileLock> held;
  held.reserve(kHistoryLockStripes);
  for (size_t stripe = 0; stripe < kHistoryLockStripes; ++stripe) {
    stripes()[stripe].lock();
    const auto lock_file = history_stripe_lock_file(data_root, stripe);
    auto file = FileLock::acquire(lock_file);
    if (!file.ok()) {
      stripes()[stripe].unlock();
      std::fprintf(stderr, "[history] cannot lock %s: %s\n", lock_file.c_str(), file.error().message.c_str());
      // Destroying held releases the stripes taken in earlier rounds.
      return {};
    }
    held.push_back(HistoryFileLock(stripe, std::move(file).value()));
  }
  return held;
}

bool HistoryStripeSet::holds(std::string_view drive_id, std::string_view file_name) const {
  // The search relies on stripes_ being ascending. A name outside the set also matches when it
  // shares a held stripe.
  return std::binary_search(stripes_.begin(), stripes_.end(), history_lock_stripe_index(drive_id, file_name));
}

HistoryStripeSet history_lock_stripes_of(const std::filesystem::path& data_root, std::string_view drive_id,
                                         const std::vector<std::string>& file_names) {
  // The map both sorts and removes duplicates: names on stripes 9, 3 and 9 lock 3, then 9. An
  // empty list gives a set that tests false, just like a failure.
  std::map<size_t, std::string_view> by_stripe;
  for (const auto& name : file_names) by_stripe.emplace(history_lock_stripe_index(drive_id, name), name);
  HistoryStripeSet set;
  for (const auto& [stripe, name] : by_stripe) {
    HistoryFileLock lock = history_file_lock(data_root, drive_id, name);
    if (!lock) return HistoryStripeSet();
    set.stripes_.push_back(stripe);
    set.locks_.push_back(std::move(lock));
  }
  return set;
}

}  // namespace kelvo::history
