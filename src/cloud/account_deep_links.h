// The account hub's links back to the program ("kelvo://" and "kelvo-mas://"): one
// that connects this installation to the cloud history (an access token or a connect
// code) and one that signs the account out.
//
// A link from outside never decides the account's server: a base_url or baseUrl in it
// is ignored, the address comes from the settings. And a link from outside acts only
// once the user said yes: the deep-link worker offers it to the page
// (account_deep_link_offer, "kelvo-account:deep-link-confirm"), the page asks, and a
// confirmed link comes back through the command apply_account_deep_link_url. Links,
// tokens and codes never reach a log or an error.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "cloud/cloud_session.h"
#include "core/app_state.h"

namespace kelvo::cloud {

struct DeepLink {
  std::string host;  // lower-cased ASCII
  std::string path;  // lower-cased ASCII, without trailing "/"
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order, empty keys dropped
};

// The link's parts, or none when the trimmed text starts with neither prefix (which
// compare case-sensitively).
std::optional<DeepLink> deep_link_parse(std::string_view text);

// "+" is a space, "%" and two hexadecimal digits the byte they spell, anything else
// itself; invalid UTF-8 in the result becomes U+FFFD.
std::string deep_link_percent_decode(std::string_view bytes);

// "cloud_history" for a connect link, "account_logout" for a sign-out link, else none.
std::optional<std::string> deep_link_route(const DeepLink& link);

struct AccountDeepLinkResult {
  std::string kind;
  bool ok = false;
  std::optional<std::string> error;
};

// The longest link the command takes.
inline constexpr size_t kMaxDeepLinkCommandBytes = 524288;
// What one delivery to the worker may hold.
inline constexpr size_t kMaxDeepLinksPerDelivery = 16;
inline constexpr size_t kMaxDeepLinkWorkerBytes = 65536;

// Acts on a (confirmed) link: a connect link's token is checked by the service (this
// device registered with it at the account hub) and only the session the hub answers
// is installed, never the link's token, so a refused or failed check ("invalid_token"
// for a token with CR, LF or NUL, the hub's codes) leaves the session as it was; a
// connect code is redeemed; a sign-out link signs out. "invalid_input" for
// a text that is no routed link or is over 524288 bytes; an action's failure is the
// result's error.
Result<AccountDeepLinkResult> apply_account_deep_link_url(AppState& state, const std::string& url);

// What the worker offers the page for one delivery: the first routed link among the
// first 16 (each at most 64 KiB), with its kind and, for a sign-out, the e-mail address
// of the account signed in now; none when no link routes. A connect link's account is
// never read from its token's claims: account_deep_link_keep_offer asks the service.
struct DeepLinkOffer {
  std::string kind;
  std::optional<std::string> account_email;
  std::string url;
};
std::optional<DeepLinkOffer> account_deep_link_offer(const AppState& state, const std::vector<std::string>& urls);

// A connect link's token as the service checked it: the session the hub answered
// and the account that session names.
struct CheckedLinkSession {
  HubSession session;
  std::optional<std::string> account_email;
};

// The event the page asks the user on, and the one that tells it a link's outcome.
inline constexpr std::string_view kDeepLinkConfirmEvent = "kelvo-account:deep-link-confirm";
inline constexpr std::string_view kDeepLinkResultEvent = "kelvo-account:deep-link-result";

// The link offered to the page and not yet answered, kept in the process: the page
// sees its kind, the account it names and an offer id, never the link (nor the token
// or code it carries). One offer is pending at a time: a newer offer replaces it, an
// answer or 10 minutes end it. Its mutex is a leaf.
struct KeptDeepLinkOffer {
  std::string url;
  std::optional<CheckedLinkSession> checked;
};

class PendingDeepLinkOffers {
 public:
  // How long an offer waits for its answer.
  static constexpr std::chrono::minutes kLifetime{10};

  // Keeps `offer` (with the session the service answered for a connect link's token)
  // in place of any pending one; its offer id (a random UUID).
  std::string keep(DeepLinkOffer offer, std::chrono::steady_clock::time_point now,
                   std::optional<CheckedLinkSession> checked = std::nullopt);
  // The pending offer `offer_id` (exact), which is ended whatever the answer; none
  // when no offer of that id is pending or it has lapsed.
  std::optional<KeptDeepLinkOffer> take(std::string_view offer_id, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::string id_;
  KeptDeepLinkOffer kept_;
  std::chrono::steady_clock::time_point kept_at_{};
};

// What the page receives with kDeepLinkConfirmEvent.
struct DeepLinkQuestion {
  std::string kind;
  std::optional<std::string> account_email;
  std::string offer_id;
};

// Offers the delivery's first routed link (account_deep_link_offer) through the
// state's PendingDeepLinkOffers: the question to put to the user (a connect link's
// token first checked by the service, whose answer names the account shown), or the
// refusal to report when that check fails (nothing kept, nothing installed), or
// neither (no routed link, or no offer store installed).
struct DeepLinkOfferOutcome {
  std::optional<DeepLinkQuestion> question;
  std::optional<AccountDeepLinkResult> refused;
};
DeepLinkOfferOutcome account_deep_link_keep_offer(const AppState& state, const std::vector<std::string>& urls);

// The user's answer to the pending offer `offerId`: a yes installs the session the
// service answered for it (a sign-out or code link: apply_account_deep_link_url), a
// no only ends the offer ({kind "", ok false}).
// "deep_link_offer_not_found" when no offer of that id is pending (answered, replaced,
// lapsed).
Result<AccountDeepLinkResult> answer_account_deep_link_offer(AppState& state, const std::string& offer_id,
                                                             bool accept);

}  // namespace kelvo::cloud

namespace kelvo::kit {

template <>
struct RecordSpec<cloud::AccountDeepLinkResult> {
  using R = cloud::AccountDeepLinkResult;
  static constexpr std::string_view name = "AccountDeepLinkResult";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("ok", &R::ok),
      field("error", &R::error).when_present(),
  };
};

template <>
struct RecordSpec<cloud::DeepLinkQuestion> {
  using R = cloud::DeepLinkQuestion;
  static constexpr std::string_view name = "DeepLinkQuestion";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("accountEmail", &R::account_email),
      field("offerId", &R::offer_id),
  };
};

template <>
struct RecordSpec<cloud::DeepLinkOffer> {
  using R = cloud::DeepLinkOffer;
  static constexpr std::string_view name = "DeepLinkOffer";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("accountEmail", &R::account_email),
      field("url", &R::url),
  };
};

}  // namespace kelvo::kit
