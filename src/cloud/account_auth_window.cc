/*
 * Runs a sign-in in a window and blocks the calling thread until its result arrives. The address
 * is checked and marked with authSession=1, the service is probed if a probe is registered, and
 * then the window opens. The result travels through a slot holding at most one waiting promise:
 * begin() installs it and complete() resolves it. A newer sign-in cancels the one still waiting.
 */
#include "cloud/account_auth_window.h"

#include <chrono>

#include "base/text.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_http.h"
#include "settings/service_addresses.h"

namespace kelvo::cloud {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Whether the query (between "?" and "#") holds the pair authSession=1.
bool has_auth_session(std::string_view query) {
  size_t at = 0;
  // `<=` lets an empty query or a trailing "&" give one last empty pair; substr at exactly size()
  // is valid. Pairs are compared whole, so "authSession=10" does not match.
  while (at <= query.size()) {
    const size_t amp = query.find('&', at);
    const std::string_view pair = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    if (pair == "authSession=1") return true;
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> http_url_host(std::string_view url) {
  const std::string t = trimmed(url);
  std::string_view rest;
  if (starts_with(t, "https://")) rest = std::string_view(t).substr(8);
  else if (starts_with(t, "http://")) rest = std::string_view(t).substr(7);
  else return std::nullopt;
  // Without a path, query or fragment the search gives npos and the whole rest is kept. A port
  // stays part of the host: "Hub.Test:8443/x" gives "hub.test:8443".
  rest = rest.substr(0, rest.find_first_of("#/?"));
  std::string host = trimmed(rest);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return std::nullopt;
  return ascii_lower(host);
}

Result<std::string> account_hub_auth_url_check(std::string_view url) {
  const std::string t = trimmed(url);
  if (t.empty() || t.size() > kMaxAuthWindowUrlBytes) return failure("invalid_input");
  const bool https = starts_with(t, "https://");
  if (!https && !starts_with(t, "http://")) return failure("invalid_input");
  auto host = http_url_host(t);
  if (!host) return failure("invalid_input");
  const std::string name = host->substr(0, host->find(':'));
  // Over https the host must equal the configured hub's including any port, so "hub.test:443" does
  // not match "hub.test". Plain http is accepted for the two loopback names only, on any port.
  if (https) {
    auto hub = account_hub_base_url();
    auto hub_host = hub ? http_url_host(*hub) : std::nullopt;
    if (!hub_host || *hub_host != *host) return failure("invalid_input");
  } else if (name != "127.0.0.1" && name != "localhost") {
    return failure("invalid_input");
  }
  // The ends are already trimmed, so this refuses whitespace inside the address.
  if (t.find_first_of(" \t\r\n") != std::string::npos) return failure("invalid_input");
  // The fragment is set aside because the query must come before it: "/login#top" becomes
  // "/login?authSession=1#top".
  const size_t hash = t.find('#');
  std::string before = t.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : t.substr(hash);
  const size_t q = before.find('?');
  if (q == std::string::npos) {
    // A bare origin gets its "/" before the query, as a URL parser writes it.
    const size_t scheme_end = before.find("://") + 3;
    if (before.find('/', scheme_end) == std::string::npos) before += "/";
    before += "?authSession=1";
  } else if (!has_auth_session(std::string_view(before).substr(q + 1))) {
    // A query that is just "?" needs no separator: "/a?" becomes "/a?authSession=1", while
    // "/a?x=1" becomes "/a?x=1&authSession=1".
    before += (q + 1 == before.size() ? "" : "&");
    before += "authSession=1";
  }
  return before + fragment;
}

bool url_has_scheme(std::string_view url, std::string_view callback_scheme) {
  const std::string address = ascii_lower(trimmed(url));
  std::string scheme = trimmed(callback_scheme);
  while (!scheme.empty() && scheme.back() == ':') scheme.pop_back();
  scheme = ascii_lower(scheme);
  // Only this callback scheme narrows the match to itself; any other value, even an empty one,
  // accepts both app schemes.
  if (scheme == "kelvo-mas") return starts_with(address, "kelvo-mas://");
  return starts_with(address, "kelvo://") || starts_with(address, "kelvo-mas://");
}

std::future<Result<std::string>> AccountAuthSlot::begin() {
  std::promise<Result<std::string>> next;
  auto waited = next.get_future();
  std::optional<std::promise<Result<std::string>>> earlier;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    earlier = std::move(waiting_);
    waiting_ = std::move(next);
  }
  // The earlier waiter gets its result after the mutex is released, so it never wakes while the
  // slot is locked.
  if (earlier) earlier->set_value(failure("user_cancelled"));
  return waited;
}

void AccountAuthSlot::complete(Result<std::string> result) {
  std::optional<std::promise<Result<std::string>>> waiting;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting = std::move(waiting_);
    // Moving from an optional leaves it engaged, so without the reset a second complete() would
    // set a value on a moved-from promise, which throws. With nothing waiting the result is
    // dropped.
    waiting_.reset();
  }
  if (waiting) waiting->set_value(std::move(result));
}

namespace {

class NetworkAccountServiceProbe final : public AccountServiceProbe {
 public:
  // Any error but the three connection-level ones counts as an answer. The call can block for up
  // to the total limit of 10 seconds.
  bool answers(const std::string& url) override {
    Exchange exchange;
    exchange.method = "GET";
    exchange.url = url;
    exchange.limits.connect = std::chrono::milliseconds(5000);
    exchange.limits.total = std::chrono::milliseconds(10000);
    exchange.cap = 4096;
    auto answer = send(exchange);
    // A body past the cap still means someone answered.
    return answer.ok() || (answer.error() != "connection_failed" && answer.error() != "timeout" &&
                           answer.error() != "network_error");
  }
};

}  // namespace

std::shared_ptr<AccountServiceProbe> network_account_service_probe() {
  return std::make_shared<NetworkAccountServiceProbe>();
}

Result<std::string> open_account_hub_auth_window(AppState& state, const std::string& url,
                                                 const std::string& callback_scheme) {
  auto address = account_hub_auth_url_check(url);
  if (!address.ok()) return std::move(address).take_failure();
  const std::string scheme = trimmed(callback_scheme);
  if (scheme.empty() || scheme.size() > kMaxCallbackSchemeBytes) return failure("invalid_input");
  AccountAuthWindows* windows = state.services ? state.services->find<AccountAuthWindows>() : nullptr;
  AccountAuthSlot* slot = state.services ? state.services->find<AccountAuthSlot>() : nullptr;
  if (windows == nullptr || slot == nullptr) return failure("unsupported");
  // The probe runs before the earlier window is touched, so an unreachable service leaves a
  // sign-in already under way alone.
  if (auto* probe = state.services->find<AccountServiceProbe>(); probe && !probe->answers(*address))
    return failure("account_service_unreachable");
  // Stays true across close(), begin() and open(); both paths below must lower it before waiting,
  // or it would stay set for the whole sign-in.
  slot->closing.store(true);
  windows->close();
  // Must precede open(): a result delivered while the window is still opening needs a promise to
  // land in.
  auto waited = slot->begin();
  if (Status built = windows->open(*address, scheme); !built.ok()) {
    slot->closing.store(false);
    // Resolves the promise just installed, so the get() below returns the open error at once and
    // the slot is left empty.
    slot->complete(failure(built.error()));
    return waited.get();
  }
  slot->closing.store(false);
  return waited.get();
}

}  // namespace kelvo::cloud
