/*
 * Supplies the base URL and bearer for cloud-history requests, and renews the bearer shortly
 * before it expires or after a 401. cloud_history_credentials gathers settings, address and stored
 * token, then lets CloudClient check the token's "exp" claim. A renewal sends the desktop session
 * token to the account hub and puts the new access token in the credential store. Both renewal
 * paths hold refresh_lock_ and read the store again under it, so a thread that waited can use the
 * token another one has just saved instead of asking the hub again.
 */
#include "cloud/cloud_session.h"

#include <limits>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cloud_errors.h"
#include "cloud/device_identity.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"
#include "settings/service_addresses.h"

namespace kelvo::cloud {
namespace {

constexpr size_t kMaxPayloadBytes = 262144;

// RFC 4648 section 5; `padded` asks for canonical "=" padding. Non-zero trailing bits
// are refused.
std::optional<std::string> base64url_decode(std::string_view text, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=" are stripped. A third stays in the text and is refused by the loop below, as
    // it is not in the alphabet.
    size_t pad = 0;
    while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (text.size() % 4 == 1) return std::nullopt;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // Old bits may run off the top of `acc`; only its lowest `bits` bits are still waiting. For
    // "QQ" (16, 16) it reaches 1040 with 12 bits, 1040 >> 4 gives 65, "A", and the 4 bits left are
    // zero.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits >= 6) return std::nullopt;                      // a lone character
  // Refusing set leftover bits gives each byte string one spelling: "QR" ends with 1041, whose low
  // 4 bits are 1, so it does not pass as another form of "QQ".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // trailing bits
  return out;
}

// Callers take a result of 0 as having no usable time and skip the renewal.
uint64_t now_seconds(const AppState& state) {
  auto wall = state.services && state.services->clock ? state.services->clock->wall_now()
                                                      : std::chrono::system_clock::now();
  return unix_ms_from(wall) / 1000;
}

// `read_ok` tells a store that could not be read from one that holds no token; both return
// nullopt.
std::optional<std::string> stored_token(const AppState& state, bool* read_ok = nullptr) {
  if (read_ok) *read_ok = false;
  if (!state.services || !state.services->credentials) return std::nullopt;
  auto token = cloud_history_token_get(*state.services->credentials);
  if (!token.ok()) return std::nullopt;
  if (read_ok) *read_ok = true;
  return *token;
}

std::optional<std::string> desktop_token(const AppState& state) {
  if (!state.services || !state.services->credentials) return std::nullopt;
  auto token = desktop_session_token_get(*state.services->credentials);
  if (!token.ok() || !token->has_value() || is_blank(**token)) return std::nullopt;
  return *token;
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string json_code(std::string_view body) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  // A "code" that is not a string is passed over in favour of "errorCode". A body that is not a
  // JSON object gives an empty code, which matches none of the callers' comparisons.
  if (auto it = parsed.find("code"); it != parsed.end() && it->is_string()) return it->get<std::string>();
  if (auto it = parsed.find("errorCode"); it != parsed.end() && it->is_string()) return it->get<std::string>();
  return {};
}

}  // namespace

std::string map_device_limit_error(int status, std::string_view body) {
  if (status == 403) {
    const std::string code = json_code(body);
    // Only these two codes are passed on as they are; any other 403 gets the usual text for its
    // status.
    if (code == "device_revoked" || code == "device_limit_exceeded") return code;
  }
  return error_from_response(status, body, "account_hub_register_device");
}

Result<HubSession> hub_session_from_body(const AppState& state, std::string_view body) {
  auto parsed = parse_single_root(body);
  if (!parsed.ok() || !parsed->is_object()) return failure("invalid_data");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return std::nullopt;
    // Thrown to leave the lambda and caught below as "invalid_data". A missing or null field is
    // not an error at this point, but a number or object in its place is.
    if (!it->is_string()) throw std::runtime_error("type");
    return trimmed(it->get_ref<const std::string&>());
  };
  std::optional<std::string> access, base;
  try {
    access = text("accessToken");
    base = text("baseUrl");
  } catch (const std::exception&) {
    return failure("invalid_data");
  }
  if (!access || access->empty()) return failure("invalid_data");
  HubSession session;
  session.access_token = *access;
  if (base && !base->empty()) {
    auto valid = validate_base_url(*base);
    // A base URL that is present but not acceptable fails the session; the configured address is
    // used only when the hub sent none or a blank one.
    if (!valid.ok()) return std::move(valid).take_failure();
    session.base_url = *valid;
  } else {
    auto fallback = cloud_history_base_url(state.root);
    if (!fallback.ok()) return std::move(fallback).take_failure();
    session.base_url = *fallback;
  }
  return session;
}

std::optional<nlohmann::json> jwt_payload(std::string_view token) {
  const std::string t = trimmed(token);
  const size_t dot = t.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view piece = std::string_view(t).substr(dot + 1);
  // With no second dot, find returns npos and the whole rest is taken, so "a.b" and "a.b.c" both
  // give "b".
  piece = piece.substr(0, piece.find('.'));
  std::optional<std::string> decoded;
  if (piece.find('=') == std::string_view::npos) decoded = base64url_decode(piece, false);
  if (!decoded) {
    // Second attempt, for padded pieces: "QQ=" is filled up to "QQ==" and decodes to "A".
    std::string copy(piece);
    while (copy.size() % 4 != 0) copy.push_back('=');
    decoded = base64url_decode(copy, true);
  }
  // The size limit is applied before parsing, so an oversized payload never reaches the JSON
  // parser.
  if (!decoded || decoded->empty() || decoded->size() > kMaxPayloadBytes) return std::nullopt;
  nlohmann::json payload = nlohmann::json::parse(*decoded, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

bool access_token_expiring(std::string_view token, uint64_t now_s) {
  auto payload = jwt_payload(token);
  // A token whose expiry cannot be read counts as not expiring. It is used as it is, and a 401 is
  // then what can start a renewal.
  if (!payload) return false;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number_unsigned()) return false;
  // The 120-second margin is capped at the largest value instead of wrapping to a small one. At
  // time 1000 the limit is 1120: an "exp" of 1120 is expiring, 1121 is not.
  const uint64_t limit = now_s > std::numeric_limits<uint64_t>::max() - 120 ? std::numeric_limits<uint64_t>::max()
                                                                            : now_s + 120;
  return exp->get<uint64_t>() <= limit;
}

std::optional<std::string> jwt_session_id(std::string_view token) {
  auto payload = jwt_payload(token);
  if (!payload) return std::nullopt;
  // "jti" is tried first; if it is missing, blank or not a string, "sid" gets its turn.
  for (const char* key : {"jti", "sid"}) {
    auto it = payload->find(key);
    if (it != payload->end() && it->is_string() && !is_blank(it->get_ref<const std::string&>()))
      return trimmed(it->get_ref<const std::string&>());
  }
  return std::nullopt;
}

Result<std::string> validate_base_url(std::string_view text) {
  std::string url = trimmed(text);
  if (url.empty()) return failure("missing_cloud_history_base_url");
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return failure("invalid_cloud_history_base_url");
  const std::string scheme = ascii_lower(std::string_view(url).substr(0, sep));
  if (scheme != "http" && scheme != "https") return failure("invalid_cloud_history_base_url");
  const std::string_view rest = std::string_view(url).substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.find_first_of(" \t") != std::string_view::npos)
    return failure("invalid_cloud_history_base_url");
  if (!url_allowed(url)) return failure("insecure_url");
  // Callers append paths that begin with "/", so trailing slashes would otherwise be doubled in
  // the address.
  return strip_trailing_slashes(std::move(url));
}

Result<std::string> cloud_history_base_url(const std::filesystem::path& data_root) {
  const std::string builtin = cloud_history_builtin_base_url();
  // A built-in address wins over the preferences, and one that fails validation is returned as an
  // error without trying them.
  if (!is_blank(builtin)) return validate_base_url(builtin);
  const AppPreferences prefs = app_preferences_load(data_root);
  if (!is_blank(prefs.cloud_history.base_url)) return validate_base_url(prefs.cloud_history.base_url);
  return failure("cloud_history_missing_base_url");
}

CloudClient* find_cloud_client(const AppState& state) {
  return state.services ? state.services->find<CloudClient>() : nullptr;
}

Result<std::optional<Credentials>> cloud_history_credentials(const AppState& state) {
  const AppPreferences prefs = app_preferences_load(state.root);
  // Switched off is a success with no value, so callers must check both ok() and has_value()
  // before using the credentials.
  if (!prefs.cloud_history.enabled) return std::optional<Credentials>();
  CloudClient* client = find_cloud_client(state);
  if (client == nullptr) return failure("cloud_history_unavailable");
  auto base = cloud_history_base_url(state.root);
  if (!base.ok()) return std::move(base).take_failure();
  // state.services needs no check of its own here: find_cloud_client returns null without it.
  if (!state.services->credentials) return failure("keychain_error");
  auto token = cloud_history_token_get(*state.services->credentials);
  if (!token.ok()) return std::move(token).take_failure();
  if (!token->has_value() || is_blank(**token)) return failure("missing_cloud_history_token");
  // This can block on a hub request. It does not fail, because the stored token is handed back
  // when no renewal is possible.
  Credentials out{std::move(*base), client->fresh_access_token(state, **token)};
  return std::optional<Credentials>(std::move(out));
}

ExchangeLimits CloudClient::object_limits(uint64_t size) const {
  ExchangeLimits l = limits_.service;
  // The total time grows out of the object's size unless a fixed one is configured; limits not set
  // here stay those of the service calls.
  l.total = limits_.object_total.value_or(object_transfer_timeout(size));
  l.low_speed_time = limits_.object_low_speed_time;
  l.low_speed_bytes = limits_.object_low_speed_bytes;
  return l;
}

std::string CloudClient::fresh_access_token(const AppState& state, const std::string& token) {
  const uint64_t now = now_seconds(state);
  if (now == 0 || !access_token_expiring(token, now)) return token;
  std::lock_guard<std::mutex> hold(refresh_lock_);
  bool read_ok = false;
  auto stored = stored_token(state, &read_ok);
  // Checked again under the lock: another thread may have renewed the token while this one waited.
  if (read_ok && stored && !access_token_expiring(*stored, now)) return *stored;
  auto desk = desktop_token(state);
  // Past this line the credential store is known to exist, since desktop_token returns nothing
  // without it; saving the new token below relies on that.
  if (!desk) return token;
  hub_refreshes_.fetch_add(1);
  auto session = cloud_history_refresh_session(state, *this, *desk);
  // The old token may still be good for up to two minutes, so a failed renewal does not fail the
  // request.
  if (!session.ok()) return token;
  (void)cloud_history_token_set(*state.services->credentials, session->access_token);
  return session->access_token;
}

std::optional<std::string> CloudClient::refresh_after_unauthorized(const AppState& state, std::string_view used) {
  const uint64_t now = now_seconds(state);
  if (now == 0) return std::nullopt;
  const uint64_t last = last_failed_refresh_s_.load();
  // After a failed renewal the hub is left alone for 60 seconds: with a failure at 1000, 1059 is
  // refused and 1060 goes through. A clock that moved back counts as no time passed, and 0 means
  // no failure is recorded.
  if (last != 0 && (now < last ? 0 : now - last) < 60) return std::nullopt;
  std::lock_guard<std::mutex> hold(refresh_lock_);
  bool read_ok = false;
  auto stored = stored_token(state, &read_ok);
  // The store already holds a different token from the one refused, so it is tried before the hub
  // is asked.
  if (read_ok && stored && *stored != trimmed(used)) return stored;
  auto desk = desktop_token(state);
  if (!desk) return std::nullopt;
  hub_refreshes_.fetch_add(1);
  auto session = cloud_history_refresh_session(state, *this, *desk);
  if (!session.ok()) {
    // Only a failed hub renewal starts the pause; a missing desktop token returns earlier without
    // setting it.
    last_failed_refresh_s_.store(now);
    return std::nullopt;
  }
  (void)cloud_history_token_set(*state.services->credentials, session->access_token);
  return session->access_token;
}

Result<HubSession> account_hub_refresh_session(const AppState& state, const CloudClient& client,
                                               std::string_view desktop, bool send_session_id) {
  const std::string token = trimmed(desktop);
  if (token.empty()) return failure("missing_cloud_history_access_token");
  auto hub = account_hub_base_url();
  if (!hub || !account_hub_configured()) return failure("cloud_history_builtin_base_url_unconfigured");
  auto body = device_session_request_body(state, std::nullopt, send_session_id);
  // If the device details cannot be built, an empty object is sent and the hub decides, so the
  // renewal is still attempted.
  const std::string payload = body.ok() ? *body : std::string("{}");
  Exchange e;
  e.method = "POST";
  e.url = strip_trailing_slashes(*hub) + "/api/cloud-history/connect/refresh-session-from-desktop";
  e.bearer = token;
  e.headers = {{"Content-Type", "application/json"}};
  e.body = payload;
  e.limits = client.limits().hub;
  e.cap = kHubAnswerCap;
  auto answer = send(e);
  if (!answer.ok()) return std::move(answer).take_failure();
  if (answer->status == 403) return failure(map_device_limit_error(403, answer->body));
  if (!answer->ok()) return failure(error_from_response(answer->status, answer->body, "account_hub_refresh_session"));
  return hub_session_from_body(state, answer->body);
}

Result<HubSession> cloud_history_refresh_session(const AppState& state, const CloudClient& client,
                                                 std::string_view desktop) {
  auto stored = stored_token(state);
  // Read before the renewal, while the store still holds the old token; the callers save the new
  // one only after this function returns.
  const bool had_session = stored && jwt_session_id(*stored).has_value();
  auto session = account_hub_refresh_session(state, client, desktop, true);
  if (!session.ok() || !had_session) return session;
  // The new token is tried on a small request through send() itself. The callers hold
  // refresh_lock_, a mutex that the same thread cannot lock twice, so the probe must not go
  // through a path that renews tokens.
  Exchange check;
  check.method = "GET";
  check.url = strip_trailing_slashes(session->base_url) + "/v1/cloud-history/quota";
  check.bearer = session->access_token;
  check.limits = client.limits().hub;
  check.cap = kHubAnswerCap;
  auto answer = send(check);
  // Only a 401 says anything against the new session; a failed probe or any other status keeps it.
  if (!answer.ok() || answer->status != 401) return session;
  // The second renewal leaves the session id out, and its result, error or not, replaces the first
  // one without another probe.
  if (json_code(answer->body) == "session_replaced") return account_hub_refresh_session(state, client, desktop, false);
  return session;
}

}  // namespace kelvo::cloud
