/*
 * Finds saved versions that match a typed query, through the archive when it holds versions and by
 * walking history documents on disk otherwise. The walk goes from pool to drive folder to file
 * folder, reads one document at a time, tests its versions and turns each match into a result row.
 * One scanner serves all the pools of a search, so the time budget, the folder count and the
 * collected rows are shared between them. Repeated versions are dropped before sorting, and the
 * cut to the limit comes last, because each step relies on the one before it.
 */
#include "search/local_version_search.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "archive/archive_version_queries.h"
#include "archive/history_sync.h"
#include "base/json_object_list.h"
#include "base/sub_folders.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_load.h"
#include "history/documents/internal_paths.h"
#include "history/location/stable_file_ids.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/save_reasons.h"
#include "search/version_search_match.h"

namespace kelvo::search {

namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;
using history::LocalHistoryVersionRow;

// The fallback is a function-local static, so it is created once and lives until the program ends.
// A reference to it stays valid, while a reference to the state's own clock lasts only as long as
// that service does.
const Clock& clock_of(const AppState& state) {
  static const std::shared_ptr<const Clock> fallback = system_clock_service();
  return state.services && state.services->clock ? *state.services->clock : *fallback;
}

// The wall-clock time in ms, 0 before 1970.
int64_t wall_now_ms(const AppState& state) {
  return static_cast<int64_t>(unix_ms_from(clock_of(state).wall_now()));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// Accepts an optional string or string view. An absent value and one holding only whitespace both
// give nullopt, so a caller tests for one empty case.
template <typename Text>
std::optional<std::string> non_blank(const Text& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// What the registry says of each drive: its trimmed name (none when blank) and
// whether it is a WebDAV drive. An unreadable registry knows no drive.
struct DriveFacts {
  std::optional<std::string> name;
  bool webdav = false;
};

std::map<std::string, DriveFacts, std::less<>> registry_facts(const fs::path& data_root) {
  std::map<std::string, DriveFacts, std::less<>> facts;
  auto drives = load_drives(data_root);
  if (!drives.ok()) return facts;
  for (const Drive& drive : *drives) {
    // The name of the first drive with an id; WebDAV when any drive with it is
    // (history::drive_is_webdav's rule, without reading the registry per document).
    auto [it, inserted] = facts.emplace(drive.id, DriveFacts{non_blank(std::optional<std::string>(drive.name))});
    if (ascii_equal_ignoring_case(drive.type, "webdav")) it->second.webdav = true;
  }
  return facts;
}

// Copies what a result needs out of the document, because the string views in `facts` point into
// data that is gone once the document has been searched. The branch type comes from the facts when
// they have one, else it is derived from the normalized branch id.
LocalHistoryVersionRow version_row(const LocalHistory& doc, const LocalHistoryVersion& v,
                                   const VersionSearchFacts& facts) {
  LocalHistoryVersionRow row;
  row.drive_id = doc.drive_id;
  if (facts.drive_name) row.drive_name = std::string(*facts.drive_name);
  row.file_name = doc.file_name;
  row.version_id = v.id;
  row.timestamp_ms = v.timestamp_ms;
  row.saved_at_ms = v.saved_at_ms;
  row.size_bytes = v.size_bytes;
  row.thumb_rel = trimmed(v.thumb_rel);
  row.snapshot_rel = trimmed(v.snapshot_rel);
  row.reason = v.reason;
  row.reason_label = history::reason_label_or_default(v.reason, v.reason_label);
  row.risk_detail = non_blank(std::optional<std::string>(v.risk_detail));
  row.note = v.note;
  row.tags = v.tags;
  if (v.cloud_version_id) row.cloud_version_id = *v.cloud_version_id;
  if (facts.stable_file_id) row.stable_file_id = std::string(*facts.stable_file_id);
  row.parent_ids = v.parent_ids;
  row.branch_id = v.branch_id;
  row.branch_type = facts.branch_type ? std::string(*facts.branch_type)
                                      : std::string(history::branch_type_of(history::normalize_branch_id(v.branch_id)));
  row.commit_kind = v.commit_kind;
  row.semantic_mode = v.semantic_mode;
  if (v.semantic_operations) row.semantic_operations = json_object_list_bounded_opt(*v.semantic_operations);
  row.summary = non_blank(v.summary);
  row.change_summary = non_blank(v.change_summary);
  row.ai_summary = non_blank(v.ai_summary);
  row.milestone_title = non_blank(v.milestone_title);
  row.is_milestone = v.is_milestone;
  row.pinned = v.pinned;
  row.source = non_blank(v.source);
  if (v.storage) row.storage = *v.storage;
  if (v.storage_pool_id) row.storage_pool_id = *v.storage_pool_id;
  return row;
}

// Why the walk ended early; both keep the rows found.
enum class WalkEnd { finished, out_of_budget, out_of_folders, limit_reached };

// Holds the state of one walk over one or more pools. walk_pool is called once per pool and
// take_rows once at the end. The app state and the query are kept by reference and must outlive
// the scan. WalkEnd::finished means "go on", and search_document also returns it for a document it
// passes over; any other value travels up unchanged and stops the walk.
class VersionScan {
 public:
  VersionScan(const AppState& state, const VersionSearchQuery& query, uint32_t limit, const VersionScanBounds& bounds,
              bool stop_at_limit)
      : state_(state),
        query_(query),
        limit_(limit),
        bounds_(bounds),
        stop_at_limit_(stop_at_limit),
        clock_(clock_of(state)),
        started_(clock_.steady_now()),
        drives_(registry_facts(state.root)) {}

  // The rows of one pool folder appended; an I/O error of a listing ends the search.
  IoResult<WalkEnd> walk_pool(const fs::path& pool) {
    auto drive_folders = list_sub_folders(pool);
    if (!drive_folders.ok()) return std::move(drive_folders).take_failure();
    for (const fs::path& drive_folder : *drive_folders) {
      // The budget is tested before each listing, each file folder and each version, so one large
      // drive or long history cannot run far past it.
      if (out_of_budget()) return WalkEnd::out_of_budget;
      auto file_folders = list_sub_folder_names(drive_folder);
      if (!file_folders.ok()) return std::move(file_folders).take_failure();
      for (const std::string_view file_folder_name : *file_folders) {
        const fs::path file_folder = drive_folder / file_folder_name;
        if (out_of_budget()) return WalkEnd::out_of_budget;
        // The counter goes up before the test, so with a maximum of 12000 the 12000th folder is
        // still searched and the 12001st ends the walk. It is not reset between pools.
        if (++folders_ > bounds_.max_file_folders) return WalkEnd::out_of_folders;
        if (WalkEnd end = search_document(file_folder / "history.json"); end != WalkEnd::finished) return end;
      }
    }
    return WalkEnd::finished;
  }

  // Moves the rows out, so it belongs after the last walk_pool call.
  VersionSearchRows take_rows() { return std::move(rows_); }

 private:
  // Uses the steady clock, so a change of the system time neither shortens nor extends the search.
  bool out_of_budget() const { return clock_.steady_now() - started_ > bounds_.budget; }

  WalkEnd search_document(const fs::path& path) {
    auto doc = history::local_history_read_abs(path);
    if (!doc.ok()) return WalkEnd::finished;
    if (history::is_internal_history_path(doc->file_name) || history::is_figma_snapshot_path(doc->file_name)) {
      return WalkEnd::finished;
    }
    // The facts below hold views into `doc`, `stable_id` and `drives_`. These outlive the version
    // loop, so the file and drive facts are filled in once per document.
    const std::optional<std::string> stable_id = history::stable_file_id_get(state_.root, doc->drive_id, doc->file_name);
    VersionSearchFacts facts;
    facts.file_name = doc->file_name;
    if (stable_id) facts.stable_file_id = *stable_id;
    facts.drive_id = doc->drive_id;
    if (auto it = drives_.find(doc->drive_id); it != drives_.end()) {
      if (it->second.name) facts.drive_name = *it->second.name;
      facts.drive_is_webdav = it->second.webdav;
    }
    for (const LocalHistoryVersion& version : doc->versions) {
      if (out_of_budget()) return WalkEnd::out_of_budget;
      // The branch type differs per version, and `facts` only views this local string. The view is
      // good for this iteration alone; version_row copies it before the string is destroyed.
      const std::optional<std::string> branch_type = history::branch_type_of_version(*doc, version);
      facts.branch_type = branch_type ? std::optional<std::string_view>(*branch_type) : std::nullopt;
      if (!version_matches_query(version, facts, query_)) continue;
      rows_.push_back(version_row(*doc, version, facts));
      if (stop_at_limit_ && rows_.size() >= limit_) return WalkEnd::limit_reached;
    }
    return WalkEnd::finished;
  }

  const AppState& state_;
  const VersionSearchQuery& query_;
  const uint32_t limit_;
  const VersionScanBounds bounds_;
  const bool stop_at_limit_;
  // Members are initialized in declaration order: `started_` reads `clock_`, so it must stay below
  // it. As `drives_` comes later still, the time spent reading the registry counts against the
  // budget.
  const Clock& clock_;
  const std::chrono::steady_clock::time_point started_;
  const std::map<std::string, DriveFacts, std::less<>> drives_;
  uint64_t folders_ = 0;
  VersionSearchRows rows_;
};

// Rows of one drive, file and version counted once: a later row replaces an earlier
// one only when it is newer. The order of the rest is kept.
void drop_repeated_versions(VersionSearchRows& rows) {
  // Maps drive, file and version id to the row's index in `kept`. An index stays right when a row
  // is replaced in place: copies timed 100, 300 and 200 leave the 300 one, at the position of the
  // first.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> first;
  VersionSearchRows kept;
  kept.reserve(rows.size());
  for (LocalHistoryVersionRow& row : rows) {
    auto [it, inserted] = first.emplace(std::make_tuple(row.drive_id, row.file_name, row.version_id), kept.size());
    if (inserted) {
      kept.push_back(std::move(row));
    } else if (row.timestamp_ms > kept[it->second].timestamp_ms) {
      kept[it->second] = std::move(row);
    }
  }
  rows = std::move(kept);
}

}  // namespace

void sort_version_rows_newest_first(VersionSearchRows& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const LocalHistoryVersionRow& a, const LocalHistoryVersionRow& b) {
    return a.timestamp_ms > b.timestamp_ms;
  });
}

IoResult<VersionSearchRows> scan_local_versions(const AppState& state, const VersionSearchQuery& query,
                                                uint32_t limit, const VersionScanBounds& bounds) {
  // version_matches_query accepts any version when there are no terms, so without this test a
  // query such as a pair of empty quotes would return whatever the walk meets.
  if (limit == 0 || query.empty()) return VersionSearchRows{};
  const std::vector<fs::path> pools = history::all_storage_pool_roots(state.root);
  if (pools.empty()) return VersionSearchRows{};
  // With several pools the walk cannot stop at the limit, since repeats are dropped only
  // afterwards: 10 rows with 3 repeats would leave 7 for a limit of 10.
  const bool several_pools = pools.size() > 1;
  VersionScan scan(state, query, limit, bounds, /*stop_at_limit=*/!several_pools);
  for (const fs::path& pool : pools) {
    auto end = scan.walk_pool(pool);
    if (!end.ok()) return std::move(end).take_failure();
    // Any early end also skips the remaining pools, as the budget and folder count are already
    // used up for them too.
    if (*end != WalkEnd::finished) break;
  }
  VersionSearchRows rows = scan.take_rows();
  // Must come before the cut, or repeated versions would take up places within the limit.
  if (several_pools) drop_repeated_versions(rows);
  sort_version_rows_newest_first(rows);
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

IoResult<VersionSearchRows> timeline_archive_search_versions_for_query(const AppState& state, std::string_view query,
                                                                       uint32_t limit, int64_t now_ms) {
  archive::timeline_archive_drain_pending(state);
  const archive::ArchiveCatalogQueryParams params = version_search_archive_params(query, limit, now_ms);
  // Passes the clamped params.limit, which lies between 1 and 500, and not the caller's `limit`.
  return archive::timeline_archive_query_versions(state, params, params.limit, 0);
}

IoResult<VersionSearchRows> search_all_local_versions(const AppState& state, std::string_view query, uint32_t limit) {
  const std::string_view text = trim_unicode_whitespace(query);
  if (limit == 0 || text.empty()) return VersionSearchRows{};
  // Read once and used for both paths, so that a word like "today" means the same day if the
  // archive fails and the scan takes over.
  const int64_t now = wall_now_ms(state);
  // A failed count, a count of zero and a failed archive query all lead to the scan below. An
  // archive query that succeeds with no rows is a final answer.
  if (auto count = archive::timeline_archive_count_versions(state); count.ok() && *count) {
    auto rows = timeline_archive_search_versions_for_query(state, text, limit, now);
    if (rows.ok()) return rows;
  }
  return scan_local_versions(state, parse_version_search_query(text, now), limit);
}

}  // namespace kelvo::search
