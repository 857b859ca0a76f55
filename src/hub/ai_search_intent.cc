/*
 * Turns an everyday query into a normalised search intent. The switch and a blank query are tested
 * before the query is posted with a locale and today's date; the decoded answer is normalised
 * before the test that it holds enough to search with. A field of the wrong shape becomes absent
 * instead of failing the request, and a pair is ordered only after both of its ends have passed
 * their shape check.
 */
#include "hub/ai_search_intent.h"

#include <ctime>

#include "base/record_kit/record_io.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"
#include "cloud/cloud_errors.h"
#include "hub/ai_request.h"
#include "hub/hub_request.h"

namespace kelvo::hub {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the shape, not the calendar: "2024-99-99" is kept. Nothing is trimmed, so " 2024-01-05"
// has eleven bytes and is dropped.
std::optional<std::string> date_kept(const std::optional<std::string>& text) {
  if (!text || text->size() != 10) return std::nullopt;
  const std::string& t = *text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 4 || i == 7) {
      if (t[i] != '-') return std::nullopt;
    } else if (!ascii_digit(t[i])) {
      return std::nullopt;
    }
  }
  return t;
}

std::optional<std::string> extension_kept(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = cloud::trimmed(*text);
  size_t dots = 0;
  while (dots < t.size() && t[dots] == '.') ++dots;
  // Only leading dots go: " ..PDF " becomes "pdf", while "tar.gz" is dropped below because its
  // inner dot is neither a letter nor a digit.
  t = to_unicode_lower(std::string_view(t).substr(dots));
  if (t.empty() || t.size() > 12) return std::nullopt;
  for (unsigned char c : t) {
    if (!ascii_digit(static_cast<char>(c)) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  return t;
}

// Plain string order is also time order here, because both texts have a fixed width with the
// largest unit first: "2024-05-01" to "2024-03-01" is swapped. A range with one end absent is left
// alone.
void order_pair(std::optional<std::string>& from, std::optional<std::string>& to) {
  if (from && to && *from > *to) std::swap(from, to);
}

}  // namespace

std::optional<std::string> ai_time_of_day_normalize(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = cloud::trimmed(*text);
  if (t.size() != 5 || t[2] != ':' || !ascii_digit(t[0]) || !ascii_digit(t[1]) || !ascii_digit(t[3]) ||
      !ascii_digit(t[4]))
    return std::nullopt;
  return t;
}

void ai_search_intent_normalize(AiSearchIntent& intent) {
  std::vector<std::string> kept;
  for (const auto& k : intent.keywords) {
    // Counts the keywords kept, not those received, so blanks use up no places: eight blanks
    // followed by three words give three keywords.
    if (kept.size() == kMaxSearchKeywords) break;
    std::string t = cloud::trimmed(k);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  intent.keywords = std::move(kept);
  intent.date_from = date_kept(intent.date_from);
  intent.date_to = date_kept(intent.date_to);
  order_pair(intent.date_from, intent.date_to);
  intent.file_extension = extension_kept(intent.file_extension);
  intent.time_from = ai_time_of_day_normalize(intent.time_from);
  intent.time_to = ai_time_of_day_normalize(intent.time_to);
  order_pair(intent.time_from, intent.time_to);
}

std::string ai_today_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return "";
  char text[32];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

Result<AiSearchIntent> ai_search_intent_request(const AppState& state, std::string_view query,
                                                std::optional<std::string_view> locale) {
  if (!ai_services_enabled(state)) return failure("ai_summary_opt_in_required");
  const std::string trimmed = cloud::trimmed(query);
  if (trimmed.empty()) return failure("invalid_input");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["locale"] = ai_locale_normalize(locale);
  // Cut after trimming, so leading white space takes none of the 200 characters.
  body["query"] = std::string(utf8_first_chars(trimmed, kMaxSearchQueryChars));
  body["todayIso"] = ai_today_iso();
  // The replace handler matters because dump() by default throws on invalid UTF-8, and the query
  // is the user's own text.
  auto answer = ai_hub_post_json(state, "/api/desktop/ai/search-intent", body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), hub_request_times(state).ai_search);
  if (!answer.ok()) return std::move(answer).take_failure();
  auto intent = kit::read_json_text<AiSearchIntent>(*answer);
  if (!intent.ok()) return failure("ai_service_unavailable");
  ai_search_intent_normalize(*intent);
  // Tested after normalising, which can empty both: keywords [" "] with dateFrom "May" ends here.
  // A dateTo, extension or time range alone is not enough.
  if (intent->keywords.empty() && !intent->date_from) return failure("ai_service_unavailable");
  return std::move(*intent);
}

std::string ai_search_intent_to_json(const AiSearchIntent& intent) { return kit::to_json_compact(intent); }

}  // namespace kelvo::hub
