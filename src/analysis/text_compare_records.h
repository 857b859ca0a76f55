// The result of comparing two versions of a text or office document, as the compare
// view receives it (keys in declaration order).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::analysis {

// One compared container.
struct TextCompareContainer {
  std::string id;
  std::string label;  // the after document's, else the before document's
  std::string kind;   // by the same rule
  uint32_t change_count = 0;  // hunks recorded for it (0 to 48)

  bool operator==(const TextCompareContainer&) const = default;
};

// One changed line.
struct TextCompareHunk {
  std::string kind;  // "remove", "add" or "change" (a line replaced in place)
  std::string container_id;
  std::string location_label;  // "줄 12", "셀 3", "텍스트 1": prefix and 1-based line on its side
                               // (a "change": on the after side)
  // The line as its side's split yields it, with its terminator but the side's last
  // line without one: the removed or old line ("" for "add"), the added or new line
  // ("" for "remove").
  std::string left_text;
  std::string right_text;
  std::vector<std::string> context_before;  // up to two trimmed, non-blank neighbours
  std::vector<std::string> context_after;

  bool operator==(const TextCompareHunk&) const = default;
};

struct TextCompareStats {
  uint32_t added = 0;
  uint32_t removed = 0;
  uint32_t changed = 0;  // "change" hunks (a changed line counts here, not as added and removed)
  uint32_t containers_with_changes = 0;

  bool operator==(const TextCompareStats&) const = default;
};

struct TextCompareResult {
  std::string content_kind = "text";
  std::string format;       // the before document's
  std::string granularity;  // the before document's
  std::vector<TextCompareContainer> containers;  // at most 48
  std::vector<TextCompareHunk> hunks;            // at most 256
  TextCompareStats stats;  // counts every hunk made, also those cut from `hunks`

  bool operator==(const TextCompareResult&) const = default;
};

}  // namespace kelvo::analysis

namespace kelvo::kit {

template <>
struct RecordSpec<analysis::TextCompareContainer> {
  using R = analysis::TextCompareContainer;
  static constexpr std::string_view name = "TextCompareContainer";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("label", &R::label),
      field("kind", &R::kind),
      field("changeCount", &R::change_count),
  };
};

template <>
struct RecordSpec<analysis::TextCompareHunk> {
  using R = analysis::TextCompareHunk;
  static constexpr std::string_view name = "TextCompareHunk";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("containerId", &R::container_id),
      field("locationLabel", &R::location_label),
      field("leftText", &R::left_text),
      field("rightText", &R::right_text),
      field("contextBefore", &R::context_before).when_not_empty(),
      field("contextAfter", &R::context_after).when_not_empty(),
  };
};

template <>
struct RecordSpec<analysis::TextCompareStats> {
  using R = analysis::TextCompareStats;
  static constexpr std::string_view name = "TextCompareStats";
  static constexpr auto fields = std::tuple{
      field("added", &R::added),
      field("removed", &R::removed),
      field("changed", &R::changed),
      field("containersWithChanges", &R::containers_with_changes),
  };
};

template <>
struct RecordSpec<analysis::TextCompareResult> {
  using R = analysis::TextCompareResult;
  static constexpr std::string_view name = "TextCompareResult";
  static constexpr auto fields = std::tuple{
      field("contentKind", &R::content_kind),
      field("format", &R::format),
      field("granularity", &R::granularity),
      field("containers", &R::containers),
      field("hunks", &R::hunks),
      field("stats", &R::stats),
  };
};

}  // namespace kelvo::kit
