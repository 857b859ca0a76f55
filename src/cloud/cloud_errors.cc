/*
 * Turns service answers into the error strings the cloud code passes around, and reads JSON
 * answers strictly. error_from_response is lenient, since a body it cannot read still yields a
 * label and status, whereas parse_single_root refuses repeated keys and deep nesting.
 * map_unauthorized is the one with lasting effects: for a replaced session it drops the stored
 * token and the cached email before it reports. No state is kept between calls.
 */
#include "cloud/cloud_errors.h"

#include <iostream>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "os/credentials/credential_store.h"
#include "settings/app_preferences.h"

namespace kelvo::cloud {
namespace {

constexpr size_t kMaxDepth = 127;
// Limits only raw body text, without counting the ellipsis; details taken from JSON fields are not
// shortened.
constexpr size_t kDetailBytes = 200;

// The longest prefix of `text` of at most `bytes` bytes that ends on a character
// boundary.
std::string_view utf8_prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  // If a three-byte character starts at byte 199, byte 200 is a continuation byte, so the cut
  // steps back and keeps 199 bytes.
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Upper case is refused, so accepted hashes can be compared as plain strings.
bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// For label "x", status 404 and the body {"error":"gone","code":"E1"} the result is "x_http_404
// gone — E1". A body that is blank or not valid UTF-8 leaves only "x_http_404".
std::string error_from_response(int status, std::string_view body, std::string_view label) {
  std::string prefix = std::string(label) + "_http_" + std::to_string(status);
  if (!is_valid_utf8(body)) return prefix;
  const std::string text = trimmed(body);
  if (text.empty()) return prefix;
  std::string detail;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    std::vector<std::string> taken;
    for (const char* key : {"message", "error", "code", "errorCode"}) {
      auto it = parsed.find(key);
      if (it == parsed.end() || !it->is_string()) continue;
      std::string value = trimmed(it->get_ref<const std::string&>());
      // Services may repeat one text under several keys; each distinct value is taken once, in the
      // order of the key list.
      if (value.empty() || std::find(taken.begin(), taken.end(), value) != taken.end()) continue;
      taken.push_back(std::move(value));
    }
    for (size_t i = 0; i < taken.size(); ++i) detail += (i ? " \u2014 " : "") + taken[i];
  }
  // Reached when the body is not a JSON object or none of the four keys held usable text.
  if (detail.empty()) {
    detail = text.size() <= kDetailBytes ? text : std::string(utf8_prefix(text, kDetailBytes)) + "\u2026";
  }
  return prefix + " " + detail;
}

std::string map_unauthorized(const AppState& state, std::string_view body, bool emit) {
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return "unauthorized";
  std::string code;
  // "code" wins when it is a string; "errorCode" is consulted only otherwise.
  if (auto it = parsed.find("code"); it != parsed.end() && it->is_string()) {
    code = it->get<std::string>();
  } else if (auto e = parsed.find("errorCode"); e != parsed.end() && e->is_string()) {
    code = e->get<std::string>();
  }
  if (code == "session_replaced") {
    // Results of the clean-up are ignored, so the caller gets the replaced-session code even if
    // the token could not be deleted.
    if (state.services && state.services->credentials) (void)cloud_history_token_delete(*state.services->credentials);
    (void)app_preferences_update(state.root, [](AppPreferences& prefs) {
      if (!prefs.account.display_email_cache) return false;
      prefs.account.display_email_cache.reset();
      return true;
    });
    // Emitted last, after the token and email steps have run.
    if (emit && state.services) state.services->emit("cloud-history:session-replaced", "{}");
    return "cloud_history_session_replaced";
  }
  // Only these three codes are passed on, as in "unauthorized invalid_token"; other codes are
  // dropped.
  if (code == "invalid_token" || code == "missing_bearer" || code == "auth_not_configured") return "unauthorized " + code;
  return "unauthorized";
}

Result<nlohmann::json> parse_single_root(std::string_view bytes) {
  std::vector<std::vector<std::string>> keys;  // the keys seen in each open object
  std::string duplicate;
  bool too_deep = false;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
    using E = nlohmann::json::parse_event_t;
    if (static_cast<size_t>(depth) > kMaxDepth) too_deep = true;
    if (event == E::object_start) keys.emplace_back();
    if (event == E::object_end && !keys.empty()) keys.pop_back();
    // The library would silently keep one of two equal keys, so they are tracked per open object:
    // {"a":{"b":1},"b":2} passes, {"a":1,"a":2} does not.
    if (event == E::key && !keys.empty()) {
      const std::string& key = value.get_ref<const std::string&>();
      auto& seen = keys.back();
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) duplicate = key;
      seen.push_back(key);
    }
    // Returning false makes the parser discard a value, not stop, so both flags are tested again
    // after the parse.
    return !too_deep && duplicate.empty();
  };
  try {
    nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), check);
    if (too_deep) throw std::runtime_error("nesting deeper than 127 levels");
    if (!duplicate.empty()) throw std::runtime_error("duplicate field `" + duplicate + "`");
    return parsed;
  } catch (const nlohmann::json::parse_error& e) {
    // Where it failed, never the parser's message: that quotes the answer's bytes, and an
    // answer may carry a token.
    const bool trailing = std::string_view(e.what()).find("end of input") != std::string_view::npos;
    std::cerr << (trailing ? "json_deserialize_single_root trailing" : "json_deserialize_single_root parse")
              << " at byte " << e.byte << "\n";
  } catch (const std::exception& e) {
    std::cerr << "json_deserialize_single_root parse: " << (too_deep ? "nesting deeper than 127 levels" : e.what())
              << "\n";
  }
  return failure("invalid_json");
}

}  // namespace kelvo::cloud
