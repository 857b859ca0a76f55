// Reading a search query written in everyday language through the hub's AI service:
// keywords, a date range, a file extension and a time-of-day range. Nothing is
// searched and nothing is stored here; nothing is sent while the user's AI switch is
// off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::hub {

inline constexpr size_t kMaxSearchQueryChars = 200;
inline constexpr size_t kMaxSearchKeywords = 8;

struct AiSearchIntent {
  std::vector<std::string> keywords;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
  std::optional<std::string> file_extension;
  std::optional<std::string> time_from;
  std::optional<std::string> time_to;
  bool operator==(const AiSearchIntent&) const = default;
};

// POST /api/desktop/ai/search-intent {"locale","query","todayIso"} (30 s): the
// query trimmed and cut to 200 characters, today's local date "YYYY-MM-DD". The answer
// is read strictly (keywords required), then normalised. Errors:
// "ai_summary_opt_in_required" (switch off), "invalid_input" (blank query), the AI
// frame's (ai_request.h), "ai_service_unavailable" for an answer that does not read
// or that has neither a keyword nor a dateFrom once normalised.
Result<AiSearchIntent> ai_search_intent_request(const AppState& state, std::string_view query,
                                                std::optional<std::string_view> locale);

// Keywords trimmed, blanks dropped, the first 8 kept; dates "DDDD-DD-DD" or dropped,
// swapped when from > to; the extension trimmed, without leading dots, lower-cased, 1
// to 12 ASCII letters and digits or dropped; times through ai_time_of_day_normalize,
// swapped when from > to.
void ai_search_intent_normalize(AiSearchIntent& intent);

// The trimmed "DD:DD" or none.
std::optional<std::string> ai_time_of_day_normalize(const std::optional<std::string>& text);

// Today's date on the local calendar, "%Y-%m-%d".
std::string ai_today_iso();

// Compact JSON with all six keys, an absent value as null.
std::string ai_search_intent_to_json(const AiSearchIntent& intent);

}  // namespace kelvo::hub

namespace kelvo::kit {

template <>
struct RecordSpec<hub::AiSearchIntent> {
  using R = hub::AiSearchIntent;
  static constexpr std::string_view name = "AiSearchIntent";
  static constexpr auto fields = std::tuple{
      field("keywords", &R::keywords).required(),
      field("dateFrom", &R::date_from).optional(),
      field("dateTo", &R::date_to).optional(),
      field("fileExtension", &R::file_extension).optional(),
      field("timeFrom", &R::time_from).optional(),
      field("timeTo", &R::time_to).optional(),
  };
};

}  // namespace kelvo::kit
