// The Settings page's account panel: who is signed in, whether the cloud history is
// connected and how much of its quota is used, and the account hub's links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record_kit/fields.h"
#include "core/app_state.h"
#include "history/hooks/cloud_quota.h"

namespace kelvo::cloud {

struct AccountPanelUrls {
  std::optional<std::string> login;
  std::optional<std::string> signup;
  std::optional<std::string> account;
  std::optional<std::string> connect;
};

struct AccountPanelState {
  std::string account_state;  // guest, desktop_linked, cloud_inactive, cloud_active, cloud_error
  bool has_token = false;
  bool has_client_share_token = false;
  bool cloud_history_enabled = false;
  std::optional<std::string> display_email;
  std::optional<std::string> display_name;
  std::optional<std::string> subject_hint;
  std::optional<std::string> error_code;  // cloud_error only
  std::optional<history::CloudHistoryQuota> quota;  // cloud_active only
  AccountPanelUrls urls;
  // Whether a service address is built in; else the stored one (for the page's field).
  bool service_built_in = false;
  std::string base_url;
};

// The panel, from the keyring, the preferences and (only with a token and the cloud
// history on) one quota request within the hub's time limits. Never fails: a failure
// is a state, a false flag or a null. The subject hint is the trimmed subject, cut to
// 13 bytes (at a character boundary) and "…" from 15 bytes on.
AccountPanelState get_kelvo_account_panel_state(AppState& state);

// The hub's sign-in and sign-up addresses carry the connect page as their "next".
std::optional<std::string> account_hub_login_url(const char* page);

}  // namespace kelvo::cloud

namespace kelvo::kit {

template <>
struct RecordSpec<cloud::AccountPanelUrls> {
  using R = cloud::AccountPanelUrls;
  static constexpr std::string_view name = "AccountPanelUrls";
  static constexpr auto fields = std::tuple{
      field("login", &R::login),
      field("signup", &R::signup),
      field("account", &R::account),
      field("connect", &R::connect),
  };
};

template <>
struct RecordSpec<cloud::AccountPanelState> {
  using R = cloud::AccountPanelState;
  static constexpr std::string_view name = "AccountPanelState";
  static constexpr auto fields = std::tuple{
      field("accountState", &R::account_state),
      field("hasToken", &R::has_token),
      field("hasClientShareToken", &R::has_client_share_token),
      field("cloudHistoryEnabled", &R::cloud_history_enabled),
      field("displayEmail", &R::display_email),
      field("displayName", &R::display_name),
      field("subjectHint", &R::subject_hint),
      field("errorCode", &R::error_code),
      field("quota", &R::quota),
      field("urls", &R::urls),
      field("serviceBuiltIn", &R::service_built_in),
      field("baseUrl", &R::base_url),
  };
};

}  // namespace kelvo::kit
