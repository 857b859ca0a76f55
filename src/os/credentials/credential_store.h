// The program's secrets in the credential store: WebDAV drive passwords and the API
// tokens of the cloud-history service and of client sharing.
//
// Every entry belongs to the service "KELVO"; the accounts are "drive:<drive id>" (the id
// exactly as given), "cloud_history:api_token", "client_share:api_token" and the account
// hub's desktop session, "account_hub:desktop_session". Secrets are
// trimmed of Unicode white space on the way in and on the way out: a blank value is never
// stored (writing one deletes the entry) and a stored blank value reads as absent. An
// absent secret is not an error; callers decide what it means.
//
// Every function works on the back end it is given (the services' `credentials`).
//
// Errors: "keychain_error" for any failure of the store (unreachable, refused, a stored
// value that is not UTF-8 text, a value over the length limit); "missing_password" when a
// write meets a no-entry answer. Nothing is cached, locked or logged here; calls may come
// from any thread and the last write wins.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/credentials/credential_backend.h"

namespace kelvo {

inline constexpr std::string_view kCredentialService = "KELVO";

// The longest secret the store takes, in UTF-16 code units of the trimmed value.
inline constexpr std::size_t kCredentialMaxUtf16Units = 1280;
// The longest service token (the cloud history's and the desktop session's), in bytes of
// the trimmed value: access tokens carry their claims and outgrow a password's bound.
inline constexpr std::size_t kCredentialMaxTokenBytes = 65536;

// The password of a WebDAV drive (trimmed), or none when there is no entry or it is blank.
Result<std::optional<std::string>> drive_password_get(CredentialBackend& backend, std::string_view drive_id);
// Whether the drive has a password that is not blank.
Result<bool> drive_password_exists(CredentialBackend& backend, std::string_view drive_id);
// Stores the trimmed password, replacing any earlier one; a blank password deletes instead.
Status drive_password_set(CredentialBackend& backend, std::string_view drive_id, std::string_view password);
// Removes the drive's password; succeeds also when there was none.
Status drive_password_delete(CredentialBackend& backend, std::string_view drive_id);

// The cloud-history API token, as the drive operations above (up to
// kCredentialMaxTokenBytes).
Result<std::optional<std::string>> cloud_history_token_get(CredentialBackend& backend);
Result<bool> cloud_history_token_exists(CredentialBackend& backend);
Status cloud_history_token_set(CredentialBackend& backend, std::string_view token);
Status cloud_history_token_delete(CredentialBackend& backend);

// The client-share API token, as the drive operations above.
Result<std::optional<std::string>> client_share_token_get(CredentialBackend& backend);
Status client_share_token_set(CredentialBackend& backend, std::string_view token);
Status client_share_token_delete(CredentialBackend& backend);

// The account hub's desktop session token, which renews the cloud-history token, as the
// drive operations above (up to kCredentialMaxTokenBytes).
Result<std::optional<std::string>> desktop_session_token_get(CredentialBackend& backend);
Status desktop_session_token_set(CredentialBackend& backend, std::string_view token);
Status desktop_session_token_delete(CredentialBackend& backend);

}  // namespace kelvo
