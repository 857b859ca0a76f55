/*
 * Answers credential reads, writes and removals from a map keyed by service and account, with
 * faults that can be armed beforehand. The three operations take the mutex and ask take_fault()
 * for an armed answer before they look at the map, so a faulted operation leaves the entries as
 * they were. put() and peek() go straight to the map and are neither counted nor faulted. The
 * entries, the fault settings and the counter share the one mutex.
 */
#include "os/credentials/memory_credential_backend.h"

namespace kelvo {
namespace {

using Key = std::pair<std::string, std::string>;

Key key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

CredentialError no_entry() { return {CredentialErrorKind::no_entry, {}}; }

}  // namespace

std::optional<CredentialError> MemoryCredentialBackend::take_fault() {
  ++operations_;
  // Checked before the countdown, so failures armed by fail_next() are not used up while this is
  // on and still apply once it is off.
  if (fail_all_) return CredentialError{CredentialErrorKind::failure, "store unavailable"};
  // After fail_next(2) two operations answer the fault and the third reaches the map; a count of
  // zero or less faults nothing.
  if (failures_left_ > 0) {
    --failures_left_;
    return CredentialError{failure_kind_, "injected fault"};
  }
  return std::nullopt;
}

Result<std::string, CredentialError> MemoryCredentialBackend::read(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault()) return failure(std::move(*fault));
  const auto it = entries_.find(key_of(service, account));
  if (it == entries_.end()) return failure(no_entry());
  // The secret is copied while the lock is held, so a later write cannot change what the caller
  // got.
  return it->second;
}

Result<void, CredentialError> MemoryCredentialBackend::write(std::string_view service,
                                                             std::string_view account,
                                                             std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault()) return failure(std::move(*fault));
  entries_[key_of(service, account)] = std::string(secret);
  return {};
}

Result<void, CredentialError> MemoryCredentialBackend::remove(std::string_view service,
                                                              std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto fault = take_fault()) return failure(std::move(*fault));
  // Removing the same entry twice answers no_entry the second time, as erase() then reports 0.
  if (entries_.erase(key_of(service, account)) == 0) return failure(no_entry());
  return {};
}

void MemoryCredentialBackend::fail_next(int count, CredentialErrorKind kind) {
  std::lock_guard lock(mutex_);
  failures_left_ = count;
  failure_kind_ = kind;
}

void MemoryCredentialBackend::fail_all(bool on) {
  std::lock_guard lock(mutex_);
  fail_all_ = on;
}

void MemoryCredentialBackend::put(std::string_view service, std::string_view account,
                                  std::string secret) {
  std::lock_guard lock(mutex_);
  entries_[key_of(service, account)] = std::move(secret);
}

std::optional<std::string> MemoryCredentialBackend::peek(std::string_view service,
                                                         std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key_of(service, account));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

int MemoryCredentialBackend::operation_count() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

}  // namespace kelvo
