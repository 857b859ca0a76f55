/*
 * Gathers the account panel's state in one pass, reading tokens and preferences first and asking
 * the service for the quota last. Each token goes through one helper that turns every kind of
 * absence into null, and the identity claims inside the tokens then supply the email, name and
 * subject. The final branch picks one account state from the tokens held, the cloud history switch
 * and the quota answer, and only that branch can lead to a network request. The hub links are
 * built by a separate function that can also be called alone.
 */
#include "cloud/commands/account_panel.h"

#include "base/text.h"
#include "base/url_encoding.h"
#include "base/utf8.h"
#include "cloud/account_hub.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_hooks.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "settings/service_addresses.h"

namespace kelvo::cloud {
namespace {

constexpr size_t kSubjectHintCut = 13;
// A string of 14 bytes is returned whole: cut to 13 and given the three-byte ellipsis it would
// grow to 16.
constexpr size_t kSubjectHintFrom = 15;

using TokenRead = Result<std::optional<std::string>> (*)(CredentialBackend&);

// Missing services, a failed read, no token and a blank token all come back as null, so callers
// see a keyring failure as being signed out.
std::optional<std::string> held(const AppState& state, TokenRead read) {
  if (!state.services || !state.services->credentials) return std::nullopt;
  auto token = read(*state.services->credentials);
  if (!token.ok() || !token->has_value() || is_blank(**token)) return std::nullopt;
  return trimmed(**token);
}

std::string subject_hint(std::string_view subject) {
  const std::string s = trimmed(subject);
  if (s.size() < kSubjectHintFrom) return s;
  return truncate_utf8_to(s, kSubjectHintCut) + "\xE2\x80\xA6";
}

}  // namespace

// Null when no hub address is available. Trailing slashes are stripped from the base so that
// exactly one stands before the page name.
std::optional<std::string> account_hub_login_url(const char* page) {
  auto hub = account_hub_base_url();
  if (!hub) return std::nullopt;
  std::string origin = *hub;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  // The connect address is encoded because it travels as a single query value; its own separators
  // must not end or split that value.
  return origin + "/" + page + "?next=" + url_path_segment_encode(cloud_history_connect_page_url());
}

AccountPanelState get_kelvo_account_panel_state(AppState& state) {
  AccountPanelState panel;
  panel.urls.login = account_hub_login_url("login");
  panel.urls.signup = account_hub_login_url("signup");
  panel.urls.account = account_hub_account_page_url();
  if (std::string connect = cloud_history_connect_page_url(); !is_blank(connect)) panel.urls.connect = connect;

  const AppPreferences prefs = app_preferences_load(state.root);
  panel.cloud_history_enabled = prefs.cloud_history.enabled;
  panel.service_built_in = !is_blank(cloud_history_builtin_base_url());
  // With a built-in address the stored one is left out, so base_url stays empty.
  if (!panel.service_built_in) panel.base_url = prefs.cloud_history.base_url;
  const auto cloud_token = held(state, &cloud_history_token_get);
  const auto desktop = held(state, &desktop_session_token_get);
  panel.has_token = cloud_token.has_value();
  panel.has_client_share_token = held(state, &client_share_token_get).has_value();

  // Claims of a missing token stay empty, which lets the fallbacks below work without asking again
  // which token exists.
  AccountIdentityClaims cloud_claims, desktop_claims;
  if (cloud_token) cloud_claims = jwt_account_identity(*cloud_token);
  if (desktop) desktop_claims = jwt_account_identity(*desktop);
  // Email and name prefer the desktop session over the cloud token, and the email has a last
  // fallback in the cached preference. The subject below takes the opposite order, cloud token
  // first.
  panel.display_email = desktop_claims.email ? desktop_claims.email : cloud_claims.email;
  if (!panel.display_email && prefs.account.display_email_cache && !is_blank(*prefs.account.display_email_cache))
    panel.display_email = trimmed(*prefs.account.display_email_cache);
  panel.display_name = desktop_claims.display_name ? desktop_claims.display_name : cloud_claims.display_name;
  const auto& subject = cloud_claims.sub ? cloud_claims.sub : desktop_claims.sub;
  if (subject) panel.subject_hint = subject_hint(*subject);

  // Without a cloud token the desktop session alone decides the state, and the cloud history
  // switch is not consulted.
  if (!panel.has_token) {
    panel.account_state = desktop ? "desktop_linked" : "guest";
  } else if (!panel.cloud_history_enabled) {
    panel.account_state = "cloud_inactive";
  } else {
    CloudClient* client = find_cloud_client(state);
    // With no client the quota becomes a ready-made failure, so both cases share the error branch
    // and its code reaches the panel.
    auto quota = client ? cloud_history_fetch_quota_now(state, client->limits().hub)
                        : Result<history::CloudHistoryQuota>(failure("cloud_history_unavailable"));
    if (quota.ok()) {
      panel.account_state = "cloud_active";
      panel.quota = *quota;
    } else {
      panel.account_state = "cloud_error";
      panel.error_code = quota.error();
    }
  }
  return panel;
}

}  // namespace kelvo::cloud
