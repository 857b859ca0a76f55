/*
 * Carries out the account settings' commands, which change two stores together: the preferences
 * hold the switch and address, the keyring holds the token. Registering a device and redeeming a
 * connect code first get a token over the network, then hand it to
 * apply_cloud_history_session_from_account, which takes the I/O lock itself, so they call it
 * without holding the lock. Input checks that need no stored data run before the lock is taken, so
 * a refused argument changes nothing. The connection test only asks for the quota and fills a
 * result.
 */
#include "cloud/commands/account_commands.h"

#include "account/account_cache.h"
#include "account/account_sign_out.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/account_hub.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_hooks.h"
#include "cloud/cloud_session.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "settings/service_addresses.h"

namespace kelvo::cloud {
namespace {

constexpr size_t kMaxTestErrorBytes = 8192;

// The pointer is borrowed from the state's services, which keep ownership, so it must not be
// deleted or kept beyond them.
Result<CredentialBackend*> keyring(const AppState& state) {
  if (!state.services || !state.services->credentials) return failure("keychain_error");
  return state.services->credentials.get();
}

// Called with the I/O lock held. Only the two cloud fields are replaced; the other preferences
// stay as loaded.
Status save_cloud_switch(const AppState& state, bool enabled, const std::string& base_url) {
  auto saved = app_preferences_update(state.root, [&](AppPreferences& p) {
    p.cloud_history.enabled = enabled;
    p.cloud_history.base_url = base_url;
    return true;
  });
  if (!saved.ok()) return failure(io_error_code(saved.error()));
  return {};
}

// Asks the keyring itself, so the commands report what is stored rather than what they meant to
// store.
Result<bool> token_stored(CredentialBackend& store) { return cloud_history_token_exists(store); }

}  // namespace

Result<bool> set_cloud_history_settings(AppState& state, const CloudHistorySettingsPayload& payload) {
  if (payload.base_url.size() > kMaxSettingsBaseUrlBytes) return failure("invalid_input");
  const std::string builtin = cloud_history_builtin_base_url();
  std::string url;
  if (payload.use_builtin_base_url) {
    if (is_blank(builtin)) return failure("cloud_history_builtin_base_url_unconfigured");
    auto valid = validate_base_url(builtin);
    if (!valid.ok()) return std::move(valid).take_failure();
    // url stays empty only when the payload's address is blank and the switch is off; saving then
    // clears the stored address.
    url = *valid;
  } else if (is_blank(payload.base_url)) {
    if (payload.enabled) return failure("cloud_history_missing_base_url");
  } else {
    auto valid = validate_base_url(payload.base_url);
    if (!valid.ok()) return std::move(valid).take_failure();
    url = *valid;
  }
  std::optional<std::string> token;
  // A token that does not apply is ignored without an error: when clearing is asked for, when a
  // service is built in, or when it is blank. The stored token is then left as it is, unless it is
  // being cleared.
  if (!payload.clear_token && is_blank(builtin) && payload.token && !is_blank(*payload.token)) {
    token = trimmed(*payload.token);
    if (token->size() > kMaxTrimmedTokenBytes) return failure("invalid_input");
  }
  // Fetched before anything is saved, so a missing keyring leaves the preferences untouched.
  auto store = keyring(state);
  if (!store.ok()) return std::move(store).take_failure();
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  // A keyring failure after this point returns an error with the new switch and address already
  // saved.
  if (auto saved = save_cloud_switch(state, payload.enabled, url); !saved.ok()) return std::move(saved).take_failure();
  if (payload.clear_token) {
    if (auto deleted = cloud_history_token_delete(**store); !deleted.ok()) return std::move(deleted).take_failure();
    (void)account_cache_clear(state.root);
  } else if (token) {
    if (auto set = cloud_history_token_set(**store, *token); !set.ok()) return std::move(set).take_failure();
  }
  return token_stored(**store);
}

Result<bool> apply_cloud_history_session_from_account(AppState& state, const std::string& access_token,
                                                      const std::optional<std::string>& base_url_override) {
  if (access_token.size() > kMaxAccessTokenArgBytes) return failure("invalid_input");
  if (base_url_override && base_url_override->size() > kMaxBaseUrlOverrideBytes) return failure("invalid_input");
  const std::string token = trimmed(access_token);
  if (token.empty()) return failure("missing_cloud_history_access_token");
  // The second limit counts the trimmed text: 70000 bytes with 5000 of surrounding white space
  // leave 65000, which passes, while 70000 without any are refused.
  if (token.size() > kMaxTrimmedTokenBytes) return failure("invalid_input");
  std::optional<std::string> url;
  const std::string builtin = cloud_history_builtin_base_url();
  if (base_url_override && !is_blank(*base_url_override)) {
    auto valid = validate_base_url(*base_url_override);
    if (!valid.ok()) return std::move(valid).take_failure();
    url = *valid;
  } else if (!is_blank(builtin)) {
    auto valid = validate_base_url(builtin);
    if (!valid.ok()) return std::move(valid).take_failure();
    url = *valid;
  }
  auto store = keyring(state);
  if (!store.ok()) return std::move(store).take_failure();
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  // The stored address is read under the same lock as the save below, so another holder of the
  // lock cannot change it in between. It is checked again before use, like an address passed in.
  if (!url) {
    const AppPreferences prefs = app_preferences_load(state.root);
    if (is_blank(prefs.cloud_history.base_url)) return failure("cloud_history_missing_base_url");
    auto valid = validate_base_url(prefs.cloud_history.base_url);
    if (!valid.ok()) return std::move(valid).take_failure();
    url = *valid;
  }
  if (auto saved = save_cloud_switch(state, true, *url); !saved.ok()) return std::move(saved).take_failure();
  if (auto set = cloud_history_token_set(**store, token); !set.ok()) return std::move(set).take_failure();
  (void)store_account_identity_from_token(state, token);
  return token_stored(**store);
}

Result<bool> register_kelvo_device_session(AppState& state, const std::optional<std::string>& requested_role) {
  auto store = keyring(state);
  if (!store.ok()) return std::move(store).take_failure();
  auto stored = cloud_history_token_get(**store);
  if (!stored.ok()) return std::move(stored).take_failure();
  if (!stored->has_value() || is_blank(**stored)) return failure("missing_cloud_history_token");
  CloudClient* client = find_cloud_client(state);
  if (client == nullptr) return failure("cloud_history_unavailable");
  std::optional<std::string_view> role;
  // The role is a view into requested_role, which outlives the call below. A blank role is passed
  // as none.
  if (requested_role && !is_blank(*requested_role)) role = *requested_role;
  auto session = account_hub_register_device(state, *client, **stored, role);
  if (!session.ok()) {
    // Only this error signs the account out; other failures leave the stored token in place, so
    // the registration can be tried again. If the lock cannot be taken, the cleanup is skipped and
    // the caller still gets "device_revoked".
    if (session.error() == "device_revoked") {
      // The hub no longer knows this device: its tokens are worthless.
      auto guard = state.io_lock->lock();
      if (guard) (void)account_sign_out_cleanup(state.root, **store);
    }
    return std::move(session).take_failure();
  }
  return apply_cloud_history_session_from_account(state, session->access_token, session->base_url);
}

Result<bool> redeem_cloud_history_connect_code(AppState& state, const std::string& code) {
  auto token = connect_code_redeem(state, code);
  if (!token.ok()) return std::move(token).take_failure();
  // With no override, the address is the built-in one, else the stored one; with neither, the
  // command fails after the code has been redeemed.
  return apply_cloud_history_session_from_account(state, *token, std::nullopt);
}

CloudHistoryConnectionTestResult test_cloud_history_connection(AppState& state) {
  CloudHistoryConnectionTestResult result;
  auto quota = cloud_history_fetch_quota_now(state);
  if (!quota.ok()) {
    // The text is cut at the limit by a UTF-8 helper, and the same cut text goes into both code
    // fields. ok keeps its default of false, and the quota fields stay absent.
    const std::string code = truncate_utf8_to(quota.error(), kMaxTestErrorBytes);
    result.code = code;
    result.error_code = code;
    return result;
  }
  result.ok = true;
  result.used_bytes = quota->used_bytes;
  result.quota_bytes = quota->quota_bytes;
  result.unlimited = quota->unlimited;
  result.quota_source = quota->quota_source;
  result.max_upload_bytes = quota->max_upload_bytes;
  return result;
}

Result<nlohmann::json> logout_kelvo_account(AppState& state) {
  auto store = keyring(state);
  if (!store.ok()) return std::move(store).take_failure();
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  // A failed cleanup is passed on to the caller; the empty object is returned only when it
  // succeeds.
  if (auto out = account_sign_out_cleanup(state.root, **store); !out.ok()) return std::move(out).take_failure();
  return nlohmann::json::object();
}

}  // namespace kelvo::cloud
