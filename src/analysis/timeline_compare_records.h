// The result of comparing two versions of a video-editing project, as the compare
// view receives it (keys in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::analysis {

// One clip change. The times are whole milliseconds, written as JSON floating-point
// numbers (1500.0), null on the side the clip is missing from.
struct TimelineBlock {
  std::string kind;         // "remove", "move", "add" or "modify"
  std::string track_label;  // the described clip's track (for "move" the before clip)
  std::string label;        // that clip's name
  std::optional<double> left_start_ms;
  std::optional<double> left_duration_ms;
  std::optional<double> right_start_ms;
  std::optional<double> right_duration_ms;
  std::string media_path;  // the described clip's media (fcpxml asset clips)

  bool operator==(const TimelineBlock&) const = default;
};

// A media path found in one version only.
struct TimelineMediaWarning {
  std::string kind;  // "removed_media" (before only) or "added_media" (after only)
  std::string path;
  std::string label;

  bool operator==(const TimelineMediaWarning&) const = default;
};

struct TimelineCompareStats {
  uint32_t added = 0;
  uint32_t removed = 0;
  uint32_t moved = 0;
  uint32_t changed = 0;         // "modify" blocks
  uint32_t media_warnings = 0;  // entries kept in the result

  bool operator==(const TimelineCompareStats&) const = default;
};

struct TimelineCompareResult {
  std::string content_kind = "timeline";
  std::string format;  // "fcpxml" or "prproj"
  std::vector<TimelineBlock> blocks;                 // at most 256
  std::vector<TimelineMediaWarning> media_warnings;  // at most 64
  TimelineCompareStats stats;  // block counts include blocks cut from `blocks`

  bool operator==(const TimelineCompareResult&) const = default;
};

}  // namespace kelvo::analysis

namespace kelvo::kit {

template <>
struct RecordSpec<analysis::TimelineBlock> {
  using R = analysis::TimelineBlock;
  static constexpr std::string_view name = "TimelineBlock";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("trackLabel", &R::track_label),
      field("label", &R::label),
      field("leftStartMs", &R::left_start_ms),
      field("leftDurationMs", &R::left_duration_ms),
      field("rightStartMs", &R::right_start_ms),
      field("rightDurationMs", &R::right_duration_ms),
      field("mediaPath", &R::media_path),
  };
};

template <>
struct RecordSpec<analysis::TimelineMediaWarning> {
  using R = analysis::TimelineMediaWarning;
  static constexpr std::string_view name = "TimelineMediaWarning";
  static constexpr auto fields = std::tuple{
      field("kind", &R::kind),
      field("path", &R::path),
      field("label", &R::label),
  };
};

template <>
struct RecordSpec<analysis::TimelineCompareStats> {
  using R = analysis::TimelineCompareStats;
  static constexpr std::string_view name = "TimelineCompareStats";
  static constexpr auto fields = std::tuple{
      field("added", &R::added),
      field("removed", &R::removed),
      field("moved", &R::moved),
      field("changed", &R::changed),
      field("mediaWarnings", &R::media_warnings),
  };
};

template <>
struct RecordSpec<analysis::TimelineCompareResult> {
  using R = analysis::TimelineCompareResult;
  static constexpr std::string_view name = "TimelineCompareResult";
  static constexpr auto fields = std::tuple{
      field("contentKind", &R::content_kind),
      field("format", &R::format),
      field("blocks", &R::blocks),
      field("mediaWarnings", &R::media_warnings),
      field("stats", &R::stats),
  };
};

}  // namespace kelvo::kit
