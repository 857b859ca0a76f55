/*
 * Turns the text of a link into a cloud-history session or a sign-out. A link is parsed into host,
 * path and decoded parameters, then routed to one of two kinds; one that does not route goes no
 * further. account_deep_link_keep_offer has the hub check a token in the link and keeps the link
 * with the checked session under a new id, and answer_account_deep_link_offer takes that entry by
 * id and acts on it. apply_account_deep_link_url parses, routes and acts in one call, and also
 * serves accepted offers without a checked session. The pending offer, guarded by its mutex, is
 * what the two steps share.
 */
#include "cloud/account_deep_links.h"

#include "base/random_uuid.h"

#include <cstdio>

#include "account/account_sign_out.h"
#include "base/http_header_text.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cloud/account_hub.h"
#include "cloud/cloud_errors.h"
#include "cloud/commands/account_commands.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"

namespace kelvo::cloud {
namespace {

// Neither prefix begins the other, so the order in which they are tried does not matter.
constexpr std::string_view kPrefixes[] = {"kelvo://", "kelvo-mas://"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The first parameter with this key decides even when it is blank: "token=&token=abc" gives none
// for "token". Keys compare exactly, because parsing lower-cases the host and path but not the
// parameters.
std::optional<std::string> first_value(const DeepLink& link, std::string_view key) {
  for (const auto& [k, v] : link.params) {
    if (k != key) continue;
    std::string value = trimmed(v);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A blank access_token counts as none, so "access_token=&token=abc" gives "abc".
std::optional<std::string> link_token(const DeepLink& link) {
  if (auto t = first_value(link, "access_token")) return t;
  return first_value(link, "token");
}

// The guard lives until the function returns, so the whole cleanup runs under the I/O lock. When
// the lock cannot be had, nothing is cleaned up.
Status sign_out_local(AppState& state) {
  if (!state.services || !state.services->credentials) return failure("keychain_error");
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return account_sign_out_cleanup(state.root, *state.services->credentials);
}

// The service's own check of a link's token: the hub registers this device with it
// and answers a session of the account it names. Nothing is installed here. A token
// that could not stand in a header is refused before anything is sent.
Result<CheckedLinkSession> check_link_token(const AppState& state, std::string_view token) {
  if (!is_http_header_text(token)) return failure("invalid_token");
  CloudClient* client = find_cloud_client(state);
  if (client == nullptr) return failure("cloud_history_client_unavailable");
  auto registered = account_hub_register_device(state, *client, token, std::nullopt);
  if (!registered.ok()) return std::move(registered).take_failure();
  CheckedLinkSession checked{std::move(registered).value(), std::nullopt};
  // Read from the token the hub answered, so the address shown belongs to the session that would
  // be installed.
  checked.account_email = jwt_account_identity(checked.session.access_token).email;
  return checked;
}

// Installs a session the service answered (never the link's own token).
Status install_checked_session(AppState& state, const CheckedLinkSession& checked) {
  auto applied = apply_cloud_history_session_from_account(state, checked.session.access_token,
                                                          checked.session.base_url);
  if (!applied.ok()) return std::move(applied).take_failure();
  return {};
}

// The connect action. A base URL in the link is never used; a link's token is taken
// only through the service's check, so a failed check leaves the session as it was.
Status connect_from_link(AppState& state, const DeepLink& link) {
  // A token goes before a code. Once a token is present its failure ends the call, and a code in
  // the same link is not tried instead.
  if (auto token = link_token(link)) {
    auto checked = check_link_token(state, *token);
    if (!checked.ok()) return std::move(checked).take_failure();
    return install_checked_session(state, *checked);
  }
  if (auto code = first_value(link, "code")) {
    auto token = connect_code_redeem(state, *code);
    if (!token.ok()) return std::move(token).take_failure();
    // Redeeming gives only a token, so no service address is passed here, while a registered
    // session brings its own.
    auto applied = apply_cloud_history_session_from_account(state, *token, std::nullopt);
    if (!applied.ok()) return std::move(applied).take_failure();
    return {};
  }
  return failure("missing_cloud_history_access_token");
}

}  // namespace

// Works in one pass and does not read decoded bytes again: "%2B" gives "+" and not a space, and
// "%2541" gives "%41".
std::string deep_link_percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < bytes.size() && hex_value(bytes[i + 1]) >= 0 && hex_value(bytes[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A"; the loop then skips the two digits. A
      // cut-off "%4" at the end fails the range test above and is copied as it stands.
      out.push_back(static_cast<char>(hex_value(bytes[i + 1]) * 16 + hex_value(bytes[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Repaired only once all bytes are decoded, since one character may be spelled by several
  // escapes, as in "%C3%A9".
  return utf8_lossy(out);
}

std::optional<DeepLink> deep_link_parse(std::string_view text) {
  const std::string t = trimmed(text);
  // This view and those cut from it point into t, so t must outlive the parsing; the returned
  // DeepLink holds its own strings.
  std::string_view rest;
  bool found = false;
  for (std::string_view prefix : kPrefixes) {
    if (t.compare(0, prefix.size(), prefix) == 0) {
      rest = std::string_view(t).substr(prefix.size());
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  // "Account/Logout/?a=1" splits into the location "Account/Logout/" and the query "a=1", which
  // ends as host "account" and path "logout". Without "?" the whole rest is the location.
  const size_t q = rest.find('?');
  const std::string_view location = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  DeepLink link;
  const size_t slash = location.find('/');
  link.host = ascii_lower(location.substr(0, slash));
  if (slash != std::string_view::npos) {
    std::string_view path = location.substr(slash + 1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    link.path = ascii_lower(path);
  }
  size_t at = 0;
  // After a trailing "&" the position equals the size: "a=1&" leaves at = 4 of 4. substr still
  // allows that and gives an empty piece, which is skipped before the loop ends.
  while (at <= query.size() && !query.empty()) {
    const size_t amp = query.find('&', at);
    const std::string_view piece = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      // Pieces are split before they are decoded, so an escaped "%26" or "%3D" stays part of its
      // value. Only the first "=" separates: "a=b=c" is key "a" with value "b=c".
      std::string key = deep_link_percent_decode(piece.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : deep_link_percent_decode(piece.substr(eq + 1));
      if (!key.empty()) link.params.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return link;
}

std::optional<std::string> deep_link_route(const DeepLink& link) {
  // The action may follow other path segments, such as "v1/connect" on the host "cloud-history".
  // When the path itself is "cloud-history/connect", the host is not looked at.
  if ((link.host == "cloud-history" && (link.path == "connect" || ends_with(link.path, "/connect"))) ||
      link.path == "cloud-history/connect")
    return std::string("cloud_history");
  if ((link.host == "account" && (link.path == "logout" || ends_with(link.path, "/logout"))) ||
      link.path == "account/logout")
    return std::string("account_logout");
  return std::nullopt;
}

Result<AccountDeepLinkResult> apply_account_deep_link_url(AppState& state, const std::string& url) {
  const std::string t = trimmed(url);
  if (t.size() > kMaxDeepLinkCommandBytes) return failure("invalid_input");
  auto link = deep_link_parse(t);
  if (!link) return failure("invalid_input");
  auto kind = deep_link_route(*link);
  if (!kind) return failure("invalid_input");
  // The route yields only two kinds, so anything but "cloud_history" here is a sign-out.
  const Status done = *kind == "cloud_history" ? connect_from_link(state, *link) : sign_out_local(state);
  // From here on a failed action is still a successful call whose result has ok false; only a link
  // that was not acted on fails the call itself.
  AccountDeepLinkResult result{*kind, done.ok(), std::nullopt};
  if (!done.ok()) result.error = done.error();
  return result;
}

std::optional<DeepLinkOffer> account_deep_link_offer(const AppState& state, const std::vector<std::string>& urls) {
  // A link that is skipped still uses up one of the places, so a routed link at the seventeenth
  // position is not found.
  const size_t n = std::min(urls.size(), kMaxDeepLinksPerDelivery);
  for (size_t i = 0; i < n; ++i) {
    if (urls[i].size() > kMaxDeepLinkWorkerBytes) continue;
    auto link = deep_link_parse(urls[i]);
    if (!link) continue;
    auto kind = deep_link_route(*link);
    if (!kind) continue;
    DeepLinkOffer offer{*kind, std::nullopt, trimmed(urls[i])};
    if (*kind == "cloud_history") {
      // A token's own claims are not believed: the account is named by the service's
      // check (account_deep_link_keep_offer).
    } else {
      // The account signed in now: its token's claim, else the address kept for display.
      if (state.services && state.services->credentials) {
        // A store that cannot be read is treated like an empty one, and the lookup goes on to the
        // cached address.
        auto stored = cloud_history_token_get(*state.services->credentials);
        if (stored.ok() && stored->has_value()) offer.account_email = jwt_account_identity(**stored).email;
      }
      if (!offer.account_email) {
        const auto cached = app_preferences_load(state.root).account.display_email_cache;
        if (cached && !is_blank(*cached)) offer.account_email = trimmed(*cached);
      }
    }
    return offer;
  }
  return std::nullopt;
}

std::string PendingDeepLinkOffers::keep(DeepLinkOffer offer, std::chrono::steady_clock::time_point now,
                                        std::optional<CheckedLinkSession> checked) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The new id replaces the old one, so a late answer to a replaced question finds nothing and
  // cannot accept the newer link.
  id_ = random_uuid_v4();
  kept_ = KeptDeepLinkOffer{std::move(offer.url), std::move(checked)};
  kept_at_ = now;
  return id_;
}

std::optional<KeptDeepLinkOffer> PendingDeepLinkOffers::take(std::string_view offer_id,
                                                             std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  // id_ is empty while nothing is pending, and without the first test an empty offer_id would
  // match it. A wrong id returns before anything is cleared, so the pending offer stays.
  if (id_.empty() || offer_id != id_) return std::nullopt;
  KeptDeepLinkOffer kept = std::move(kept_);
  // Exactly 10 minutes is still in time; a time before the keeping counts as lapsed. The entry is
  // cleared either way.
  const bool lapsed = now < kept_at_ || now - kept_at_ > kLifetime;
  id_.clear();
  kept_ = {};
  if (lapsed) return std::nullopt;
  return kept;
}

namespace {

// Keeping and taking both read the time here, so their times come from the same clock and can be
// compared.
std::chrono::steady_clock::time_point steady_now_of(const AppState& state) {
  return state.services && state.services->clock ? state.services->clock->steady_now()
                                                 : std::chrono::steady_clock::now();
}

PendingDeepLinkOffers* offers_of(const AppState& state) {
  return state.services ? state.services->find<PendingDeepLinkOffers>() : nullptr;
}

}  // namespace

DeepLinkOfferOutcome account_deep_link_keep_offer(const AppState& state, const std::vector<std::string>& urls) {
  PendingDeepLinkOffers* offers = offers_of(state);
  // Tested before the link is examined, so without a store no token is sent to the hub.
  if (offers == nullptr) return {};
  auto offer = account_deep_link_offer(state, urls);
  if (!offer) return {};
  std::optional<CheckedLinkSession> checked;
  // A connect link with only a code passes without a check: it is kept with no session and no
  // account name, and the code is not redeemed until the user accepts.
  if (offer->kind == "cloud_history") {
    auto link = deep_link_parse(offer->url);
    if (auto token = link ? link_token(*link) : std::nullopt) {
      auto answer = check_link_token(state, *token);
      if (!answer.ok()) return {std::nullopt, AccountDeepLinkResult{offer->kind, false, answer.error()}};
      offer->account_email = answer->account_email;
      checked = std::move(answer).value();
    }
  }
  // Copies the kind and address before the next statement moves the offer away.
  DeepLinkQuestion question{offer->kind, offer->account_email, {}};
  question.offer_id = offers->keep(std::move(*offer), steady_now_of(state), std::move(checked));
  return {std::move(question), std::nullopt};
}

Result<AccountDeepLinkResult> answer_account_deep_link_offer(AppState& state, const std::string& offer_id,
                                                             bool accept) {
  PendingDeepLinkOffers* offers = offers_of(state);
  // The offer is used up before the answer is looked at, so if the action then fails, the same id
  // cannot be tried again.
  auto kept = offers ? offers->take(trimmed(offer_id), steady_now_of(state)) : std::nullopt;
  if (!kept) return failure("deep_link_offer_not_found");
  if (!accept) return AccountDeepLinkResult{};
  if (!kept->checked) return apply_account_deep_link_url(state, kept->url);
  // The session the service answered when the offer was made: the account the user saw.
  const Status done = install_checked_session(state, *kept->checked);
  AccountDeepLinkResult result{"cloud_history", done.ok(), std::nullopt};
  if (!done.ok()) result.error = done.error();
  return result;
}

}  // namespace kelvo::cloud
