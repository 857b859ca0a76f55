/*
 * Keeps drive passwords and service tokens as entries of the caller's credential back end, all
 * under one service name. The public functions only choose the account; the shared helpers trim
 * values on the way in and out, treat a blank secret as absent and turn the back end's errors into
 * short failure codes. Nothing is cached, so each call asks the back end again.
 */
#include "os/credentials/credential_store.h"

#include "base/utf8.h"
#include "os/credentials/credential_backend.h"
#include "base/utf8.h"

namespace kelvo {
namespace {

// Stored entries are found by these exact names: after a change, a secret saved under the old name
// is neither read nor deleted.
constexpr std::string_view kCloudHistoryAccount = "cloud_history:api_token";
constexpr std::string_view kClientShareAccount = "client_share:api_token";
constexpr std::string_view kDesktopSessionAccount = "account_hub:desktop_session";

// The id "42" becomes "drive:42"; the prefix keeps any drive id from colliding with the fixed
// accounts above.
std::string drive_account(std::string_view drive_id) {
  std::string account = "drive:";
  account += drive_id;
  return account;
}

// The stored secret, trimmed; none when absent or blank.
Result<std::optional<std::string>> get_secret(CredentialBackend& backend, std::string_view account) {
  auto read = backend.read(kCredentialService, account);
  if (!read.ok()) {
    // A missing entry is a normal answer, not a failure.
    if (read.error().kind == CredentialErrorKind::no_entry) return std::nullopt;
    return failure("keychain_error");
  }
  // The back end returns raw bytes, so they are checked here before being trimmed as text. An
  // empty secret passes this test and is reported as absent below.
  if (!utf16_length(*read)) return failure("keychain_error");  // not text
  const std::string_view trimmed = trim_unicode_whitespace(*read);
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into the read result, which ends with this function, so the text is
  // copied.
  return std::string(trimmed);
}

// Reads the whole secret instead of asking only for the entry, so a blank one counts as absent and
// one that is not text fails.
Result<bool> secret_exists(CredentialBackend& backend, std::string_view account) {
  auto secret = get_secret(backend, account);
  if (!secret.ok()) return std::move(secret).take_failure();
  return secret->has_value();
}

Status delete_secret(CredentialBackend& backend, std::string_view account) {
  auto removed = backend.remove(kCredentialService, account);
  // Deleting an entry that is not there succeeds, so a delete can be repeated.
  if (!removed.ok() && removed.error().kind != CredentialErrorKind::no_entry) {
    return failure("keychain_error");
  }
  return {};
}

Status set_secret(CredentialBackend& backend, std::string_view account, std::string_view value,
                  bool token = false) {
  const std::string_view trimmed = trim_unicode_whitespace(value);
  // Setting a blank value, such as only spaces, deletes the entry and succeeds even when there was
  // none.
  if (trimmed.empty()) return delete_secret(backend, account);
  const auto units = utf16_length(trimmed);
  if (!units) return failure("keychain_error");
  // Both limits are inclusive and apply after trimming. `token` picks the unit: "é" counts as two
  // bytes for a token but as one UTF-16 unit otherwise.
  if (token ? trimmed.size() > kCredentialMaxTokenBytes : *units > kCredentialMaxUtf16Units)
    return failure("keychain_error");
  auto written = backend.write(kCredentialService, account, trimmed);
  if (!written.ok()) {
    // A no-entry answer to a write keeps its own code, so callers can tell it from other store
    // failures.
    if (written.error().kind == CredentialErrorKind::no_entry) return failure("missing_password");
    return failure("keychain_error");
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> drive_password_get(CredentialBackend& backend, std::string_view drive_id) {
  return get_secret(backend, drive_account(drive_id));
}

Result<bool> drive_password_exists(CredentialBackend& backend, std::string_view drive_id) {
  return secret_exists(backend, drive_account(drive_id));
}

Status drive_password_set(CredentialBackend& backend, std::string_view drive_id, std::string_view password) {
  return set_secret(backend, drive_account(drive_id), password);
}

Status drive_password_delete(CredentialBackend& backend, std::string_view drive_id) {
  return delete_secret(backend, drive_account(drive_id));
}

Result<std::optional<std::string>> cloud_history_token_get(CredentialBackend& backend) {
  return get_secret(backend, kCloudHistoryAccount);
}

Result<bool> cloud_history_token_exists(CredentialBackend& backend) { return secret_exists(backend, kCloudHistoryAccount); }

Status cloud_history_token_set(CredentialBackend& backend, std::string_view token) {
  // The flag selects the limit in bytes.
  return set_secret(backend, kCloudHistoryAccount, token, true);
}

Status cloud_history_token_delete(CredentialBackend& backend) { return delete_secret(backend, kCloudHistoryAccount); }

Result<std::optional<std::string>> client_share_token_get(CredentialBackend& backend) {
  return get_secret(backend, kClientShareAccount);
}

Status client_share_token_set(CredentialBackend& backend, std::string_view token) {
  return set_secret(backend, kClientShareAccount, token);
}

Status client_share_token_delete(CredentialBackend& backend) { return delete_secret(backend, kClientShareAccount); }

Result<std::optional<std::string>> desktop_session_token_get(CredentialBackend& backend) {
  return get_secret(backend, kDesktopSessionAccount);
}
Status desktop_session_token_set(CredentialBackend& backend, std::string_view token) {
  return set_secret(backend, kDesktopSessionAccount, token, true);
}
Status desktop_session_token_delete(CredentialBackend& backend) {
  return delete_secret(backend, kDesktopSessionAccount);
}

}  // namespace kelvo
