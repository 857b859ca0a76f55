// The week report: what the local history caught in the last seven days (versions
// saved, risk, conflict and network saves, milestones, notes, tags, manual backups,
// automatic saves, bytes stored, the most active files and a few highlights), and the
// two calendar helpers that name and bound a local-time week.
//
// The tray menu, the weekly notification and the get_weekly_digest command read the
// report through weekly_digest_compute, which shares one scan between callers asking
// within 45 seconds of each other in the same week.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record_kit/fields.h"
#include "core/app_state.h"

namespace kelvo::desktop_shell {

inline constexpr uint64_t kWeekMs = 604800000;            // seven days
inline constexpr size_t kDigestHighlightLimit = 7;       // entries of WeeklyDigest::highlights
inline constexpr size_t kDigestRiskHighlightLimit = 5;   // entries of WeeklyDigest::risk_highlights
inline constexpr size_t kDigestTopFileLimit = 3;         // entries of WeeklyDigest::top_file_names

// One line of the report. kind: "risk", "conflict", "network", "milestone", "note",
// "manual" or "active_file"; detail absent when there is none.
struct WeeklyDigestHighlight {
  std::string kind;
  std::string file_name;
  std::optional<std::string> detail;
  uint64_t at_ms = 0;

  bool operator==(const WeeklyDigestHighlight&) const = default;
};

// The week report. Counters saturate instead of wrapping.
struct WeeklyDigest {
  std::string week_id;          // "2025-W07": the week of the computation time
  uint64_t window_start_ms = 0;  // window_end_ms - kWeekMs, floored at 0
  uint64_t window_end_ms = 0;    // the computation time (excluded from the window)
  uint32_t protected_file_count = 0;
  uint32_t versions_added = 0;
  uint32_t risk_events = 0;  // risk_checkpoint + conflict_saved + network_error_saved
  uint32_t risk_checkpoint = 0;
  uint32_t conflict_saved = 0;
  uint32_t network_error_saved = 0;
  uint32_t milestones_added = 0;
  uint32_t notes_added = 0;
  uint32_t tags_added = 0;
  uint32_t manual_backups = 0;
  uint32_t auto_saved_count = 0;
  uint64_t bytes_added_approx = 0;
  std::vector<WeeklyDigestHighlight> highlights;       // at most kDigestHighlightLimit
  std::vector<WeeklyDigestHighlight> risk_highlights;  // newest first, at most kDigestRiskHighlightLimit
  std::vector<std::string> top_file_names;             // most active first, at most kDigestTopFileLimit

  bool operator==(const WeeklyDigest&) const = default;
};

// The report of the seven days before `now_ms` (Unix ms) over every history document
// under the data root's History/local (drive folder / file folder / history.json).
// Never fails: unreadable folders and documents are skipped, a missing History/local
// gives zero counters. Returns the cached report instead when one of the same week was
// computed less than 45 seconds ago (monotonic clock). A scan gives the heap it freed
// back to the system as it goes and at its end, unless long history work keeps it
// (base/malloc_reuse.h). Safe to call from any thread.
WeeklyDigest weekly_digest_compute(const std::filesystem::path& data_root, uint64_t now_ms);
// weekly_digest_compute for the data root of `state`, its count of protected files as
// the safety status gives it (protected_file_count_now: the archive's once the history
// index is full).
WeeklyDigest weekly_digest_compute(const AppState& state, uint64_t now_ms);

// The week id of an instant in the local time zone: the ISO 8601 week-numbering year
// (at least 4 digits), "-W" and the two-digit ISO week: "2025-W01", "2020-W53".
std::string weekly_digest_week_id(uint64_t instant_ms);

// The local week that holds an instant: start = its ISO Monday at 00:00 local time in
// Unix ms, end = start + kWeekMs (saturating). When that local midnight falls in a
// daylight-saving gap or overlap, start is the earliest valid instant at or after the
// gap (for an overlap, the earlier of the two instants).
std::pair<uint64_t, uint64_t> weekly_digest_week_bounds(uint64_t instant_ms);

// Appends `highlight` unless `highlights` already holds kDigestHighlightLimit entries
// or one of the same kind, file name and time (the detail is not compared).
void weekly_digest_add_highlight(std::vector<WeeklyDigestHighlight>& highlights,
                                 WeeklyDigestHighlight highlight);

// The JSON text of a report (the get_weekly_digest answer), keys in record order.
std::string weekly_digest_to_json(const WeeklyDigest& digest);

// Forgets the cached report, so that the next weekly_digest_compute scans again (for
// tests and for callers that know the history changed under them).
void weekly_digest_cache_clear();

}  // namespace kelvo::desktop_shell

namespace kelvo::kit {

template <>
struct RecordSpec<desktop_shell::WeeklyDigestHighlight> {
  static constexpr std::string_view name = "WeeklyDigestHighlight";
  static constexpr auto fields = std::tuple{
      field("kind", &desktop_shell::WeeklyDigestHighlight::kind).required(),
      field("fileName", &desktop_shell::WeeklyDigestHighlight::file_name).required(),
      field("detail", &desktop_shell::WeeklyDigestHighlight::detail).when_present(),
      field("atMs", &desktop_shell::WeeklyDigestHighlight::at_ms).required(),
  };
};

template <>
struct RecordSpec<desktop_shell::WeeklyDigest> {
  using D = desktop_shell::WeeklyDigest;
  static constexpr std::string_view name = "WeeklyDigest";
  static constexpr auto fields = std::tuple{
      field("weekId", &D::week_id).required(),
      field("windowStartMs", &D::window_start_ms).required(),
      field("windowEndMs", &D::window_end_ms).required(),
      field("protectedFileCount", &D::protected_file_count).required(),
      field("versionsAdded", &D::versions_added).required(),
      field("riskEvents", &D::risk_events).required(),
      field("riskCheckpoint", &D::risk_checkpoint).required(),
      field("conflictSaved", &D::conflict_saved).required(),
      field("networkErrorSaved", &D::network_error_saved).required(),
      field("milestonesAdded", &D::milestones_added).required(),
      field("notesAdded", &D::notes_added).required(),
      field("tagsAdded", &D::tags_added).required(),
      field("manualBackups", &D::manual_backups).required(),
      field("autoSavedCount", &D::auto_saved_count).required(),
      field("bytesAddedApprox", &D::bytes_added_approx).required(),
      field("highlights", &D::highlights).required(),
      field("riskHighlights", &D::risk_highlights).required(),
      field("topFileNames", &D::top_file_names).required(),
  };
};

}  // namespace kelvo::kit
