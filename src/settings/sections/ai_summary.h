// Preferences section of the AI version summaries: the switch and the month's usage
// count. The summaries themselves are the hub layer's (hub/ai_summary.h, which counts
// each use); the switch and status commands are among the settings commands, so the
// section lives with the preferences file. Its keys stand at the top level of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo {

struct AiSummaryPreferences {
  // Off until the user turns the summaries on: each one sends a description of a
  // version to the account service. A stored value, true included, is kept.
  bool enabled = false;
  std::optional<std::string> usage_month;  // "YYYY-MM" of usage_count
  uint32_t usage_count = 0;

  bool operator==(const AiSummaryPreferences&) const = default;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<AiSummaryPreferences> {
  using R = AiSummaryPreferences;
  static constexpr std::string_view name = "AiSummaryPreferences";
  static constexpr auto fields = std::tuple{
      field("aiVersionSummaryEnabled", &R::enabled),
      field("aiVersionSummaryUsageMonth", &R::usage_month),
      field("aiVersionSummaryUsageCount", &R::usage_count),
  };
};

}  // namespace kelvo::kit
