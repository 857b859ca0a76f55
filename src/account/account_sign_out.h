// Signing the account out on this machine.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

// Switches the cloud history off (saving the preferences), deletes the cloud-history
// and client-share tokens and the account hub's desktop session, and forgets the cached account data. Returns "io_error"
// when the preferences cannot be saved (nothing else is done), else the first token
// deletion's error ("keychain_error"); the preferences then stay saved with the
// cloud history off. A failure to clear the cached data is not reported.
// Callers hold the application state's I/O lock around it.
Status account_sign_out_cleanup(const std::filesystem::path& root, CredentialBackend& credentials);

}  // namespace kelvo
