// The operating system's credential store, as the rest of the program needs it: entries
// named by a service and an account, each holding one secret.
//
// A back end answers every operation with success, a no-entry answer or a failure; it
// never falls back to keeping secrets anywhere else. Back ends may be called from any
// thread. The program uses one back end process-wide (see `credential_backend()`).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo {

enum class CredentialErrorKind {
  no_entry,  // the store holds no entry for the service and account
  failure,   // the store could not be reached, refused the operation, or the name is unusable
};

// Why a credential operation did not succeed. `detail` describes the store's answer for
// diagnostics; it never contains a secret.
struct CredentialError {
  CredentialErrorKind kind = CredentialErrorKind::failure;
  std::string detail;
};

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;

  // The stored secret's bytes exactly as the store holds them (not checked to be text).
  virtual Result<std::string, CredentialError> read(std::string_view service,
                                                    std::string_view account) = 0;

  // Creates the entry or replaces its secret.
  virtual Result<void, CredentialError> write(std::string_view service, std::string_view account,
                                              std::string_view secret) = 0;

  // Removes the entry; no_entry when there was none.
  virtual Result<void, CredentialError> remove(std::string_view service,
                                               std::string_view account) = 0;
};


}  // namespace kelvo
