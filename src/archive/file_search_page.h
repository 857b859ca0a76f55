// The file search's answer: one hit per found file with its newest version, and
// whether more name hits lie beyond the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::archive {

// One found file. matchKind is "nameExact", "namePrefix", "nameContains",
// "pathContains" or "note"; matchSnippet is the matching annotation text of a "note"
// hit, empty for name hits.
struct HistoryFileSearchHit {
  std::string drive_id;
  std::optional<std::string> drive_name;
  std::string file_name;
  uint64_t last_timestamp_ms = 0;
  uint64_t last_saved_at_ms = 0;  // a name hit's: when its newest version's file was saved; 0: not kept
  uint32_t version_count = 0;
  std::string match_kind;
  std::string latest_version_id;
  std::string match_snippet;
};

// partial: the archive could not be read, or is known not to hold every version
// (timeline_archive_is_incomplete), so files the history documents hold may be
// missing from the hits.
struct HistoryFileSearchPage {
  std::vector<HistoryFileSearchHit> hits;
  bool has_more = false;
  bool partial = false;
};

// The page as compact JSON: {"hits":[...],"hasMore":...}, with "partial":true after them
// only when it is; a hit leaves out driveName when absent and latestVersionId and
// matchSnippet when empty.
std::string serialize_file_search_page(const HistoryFileSearchPage& page);

}  // namespace kelvo::archive

namespace kelvo::kit {

template <>
struct RecordSpec<archive::HistoryFileSearchHit> {
  using R = archive::HistoryFileSearchHit;
  static constexpr std::string_view name = "HistoryFileSearchHit";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id),
      field("driveName", &R::drive_name).when_present(),
      field("fileName", &R::file_name),
      field("lastTimestampMs", &R::last_timestamp_ms),
      field("lastSavedAtMs", &R::last_saved_at_ms).when_nonzero(),
      field("versionCount", &R::version_count),
      field("matchKind", &R::match_kind),
      field("latestVersionId", &R::latest_version_id).when_not_empty(),
      field("matchSnippet", &R::match_snippet).when_not_empty(),
  };
};

template <>
struct RecordSpec<archive::HistoryFileSearchPage> {
  using R = archive::HistoryFileSearchPage;
  static constexpr std::string_view name = "HistoryFileSearchPage";
  static constexpr auto fields = std::tuple{
      field("hits", &R::hits),
      field("hasMore", &R::has_more),
      field("partial", &R::partial).when_nonzero(),
  };
};

}  // namespace kelvo::kit
