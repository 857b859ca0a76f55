/*
 * Posts JSON to the hub's AI endpoints and reduces each outcome to either the 2xx body or one
 * failure text. An origin and a non-blank bearer are needed before anything is sent. An answer
 * outside 2xx goes to one of two body readers: a 503 to the one for its message, the rest to the
 * one for its code. The post itself does not consult the user's switch, so that check stays with
 * its callers.
 */
#include "hub/ai_request.h"

#include "base/text.h"
#include "base/utf8.h"
#include "cloud/account_hub.h"
#include "cloud/cloud_errors.h"
#include "hub/hub_request.h"
#include "settings/app_preferences.h"

namespace kelvo::hub {

namespace {
constexpr size_t kDetailChars = 160;
}  // namespace

Result<std::string> ai_hub_post_json(const AppState& state, std::string_view path, std::string_view body,
                                     std::chrono::milliseconds total) {
  auto origin = hub_origin();
  if (!origin) return failure("ai_service_unavailable");
  auto bearer = cloud::hub_bearer_token(state);
  if (!bearer.ok() || cloud::trimmed(*bearer).empty()) return failure("ai_summary_auth_required");
  auto answer = hub_send(state, {"POST", *origin + std::string(path), *bearer, body, true, total, kAiAnswerCap});
  if (!answer.ok()) return std::move(answer).take_failure();
  if (answer->status >= 200 && answer->status <= 299) return std::move(answer->body);
  // Tested before the code lookup, so a 503 body {"errorCode":"x","message":"down"} gives
  // "ai_service_unavailable: down" and its errorCode is not read.
  if (answer->status == 503) {
    if (auto detail = ai_unavailable_detail_from_body(answer->body)) return failure("ai_service_unavailable: " + *detail);
    return failure("ai_service_unavailable");
  }
  if (auto code = ai_error_code_from_body(answer->body)) return failure(*code);
  return failure("ai_service_unavailable");
}

std::optional<std::string> ai_error_code_from_body(std::string_view body) {
  auto value = hub_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  // A missing, non-string or blank member moves on to the next name: {"errorCode":"
  // ","error":"quota"} gives "quota".
  for (const char* name : {"errorCode", "error", "code"}) {
    auto it = value->find(name);
    if (it == value->end() || !it->is_string()) continue;
    std::string code = cloud::trimmed(it->get_ref<const std::string&>());
    if (!code.empty()) return code;
  }
  return std::nullopt;
}

std::optional<std::string> ai_unavailable_detail_from_body(std::string_view body) {
  auto value = hub_json_value(body);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("message");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  const std::string message = cloud::trimmed(it->get_ref<const std::string&>());
  if (message.empty()) return std::nullopt;
  return std::string(utf8_first_chars(message, kDetailChars));
}

std::string ai_locale_normalize(std::optional<std::string_view> locale) {
  if (!locale) return "ko";
  const std::string t = cloud::trimmed(*locale);
  // Region forms do not count: " EN " gives "en", but "en-US" is five bytes and gives "ko".
  return t.size() == 2 && ascii_equal_ignoring_case(t, "en") ? "en" : "ko";
}

bool ai_services_enabled(const AppState& state) { return app_preferences_load(state.root).ai_summary.enabled; }

}  // namespace kelvo::hub
