// The credential store of a Linux desktop: the freedesktop Secret Service over the D-Bus
// session bus (gnome-keyring, KeePassXC, KWallet...), reached through libsecret.
//
// An entry is the item of the default collection whose attributes are "service" = the
// service and "account" = the account, labelled "<service> <account>" (for example
// "KELVO drive:d1"). Items are matched by those two attributes only, so an entry another
// program stored with them is the same entry. The secret is stored as "text/plain" bytes.
// When the Secret Service cannot be reached every operation fails: there is no fallback.
#pragma once

#include "os/credentials/credential_backend.h"

namespace kelvo {

class SecretServiceBackend final : public CredentialBackend {
 public:
  // Blocks on D-Bus (and, for a locked collection, on the desktop's unlock prompt).
  // An empty service or account, or one holding a NUL byte, is a failure.
  Result<std::string, CredentialError> read(std::string_view service,
                                            std::string_view account) override;
  Result<void, CredentialError> write(std::string_view service, std::string_view account,
                                      std::string_view secret) override;
  Result<void, CredentialError> remove(std::string_view service,
                                       std::string_view account) override;
};

}  // namespace kelvo
