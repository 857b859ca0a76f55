// A credential store held in memory, for tests: the same answers as a real store, plus
// faults on demand. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "os/credentials/credential_backend.h"

namespace kelvo {

class MemoryCredentialBackend final : public CredentialBackend {
 public:
  Result<std::string, CredentialError> read(std::string_view service,
                                            std::string_view account) override;
  Result<void, CredentialError> write(std::string_view service, std::string_view account,
                                      std::string_view secret) override;
  Result<void, CredentialError> remove(std::string_view service,
                                       std::string_view account) override;

  // The next `count` operations (read, write or remove) answer `kind` without touching
  // the entries. Replaces any earlier count.
  void fail_next(int count, CredentialErrorKind kind = CredentialErrorKind::failure);

  // While on, every operation fails, as an unreachable store does.
  void fail_all(bool on);

  // Stores raw bytes as another program might, bypassing faults.
  void put(std::string_view service, std::string_view account, std::string secret);

  // The raw bytes of an entry, or none; bypasses faults.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;

  // How many operations have reached the store (faulted ones included).
  int operation_count() const;

 private:
  // Counts an operation and returns the fault it must answer, if any. Caller holds mutex_.
  std::optional<CredentialError> take_fault();

  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  int failures_left_ = 0;
  CredentialErrorKind failure_kind_ = CredentialErrorKind::failure;
  bool fail_all_ = false;
  int operations_ = 0;
};

}  // namespace kelvo
