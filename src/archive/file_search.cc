#include "archive/file_search.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_repair.h"
#include "archive/archive_version_queries.h"
#include "archive/archive_version_rows.h"
#include "archive/file_search_match.h"
#include "archive/history_sync.h"
#include "archive/sqlite_statement.h"
#include "base/unicode_forms.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

// Files whose name (backslashes read as slashes) contains ?1, or whose ASCII-lowered
// name contains ?2: id, keys, the archive's drive name and newest time (NULL for a file
// without versions), by id.
constexpr const char* kNameColumns =
    "SELECT f.file_id, f.drive_id, f.file_name, COALESCE(f.drive_name, ''), "
    "(SELECT MAX(v.ts_ms) FROM timeline_versions v WHERE v.file_id = f.file_id) "
    "FROM timeline_files f ";
constexpr const char* kNameCondition =
    "WHERE (instr(replace(f.file_name, char(92), '/'), ?1) > 0 "
    "OR instr(lower(replace(f.file_name, char(92), '/')), ?2) > 0) ";
// The same for a query without slash or backslash (in either form): reading backslashes
// as slashes cannot change whether the name holds it, so the name is read as stored.
constexpr const char* kNameConditionNoSlash =
    "WHERE (instr(f.file_name, ?1) > 0 "
    "OR instr(lower(f.file_name), ?2) > 0) ";
// Only files the name index finds the query (?3) or its lowered form (?4) in: the index
// folds case at least as widely as the condition, so every file the condition holds
// for is among them; the condition still decides.
constexpr const char* kNameIndexed =
    "AND f.file_id IN (SELECT rowid FROM timeline_file_name_trigrams WHERE timeline_file_name_trigrams MATCH ?3 "
    "UNION SELECT rowid FROM timeline_file_name_trigrams WHERE timeline_file_name_trigrams MATCH ?4) ";
// The same for a query that is its own lowered form: the index is asked once (?3).
constexpr const char* kNameIndexedOnce =
    "AND f.file_id IN (SELECT rowid FROM timeline_file_name_trigrams WHERE timeline_file_name_trigrams MATCH ?3) ";
constexpr const char* kNameOrder = "ORDER BY f.file_id";
// One file's version count, newest version id and that version's save time (NULL
// when not kept) (?1: its id).
constexpr const char* kNameDetailsQuery =
    "SELECT COUNT(*), "
    "COALESCE(( "
    "SELECT v2.version_id FROM timeline_versions v2 "
    "WHERE v2.file_id = ?1 "
    "ORDER BY v2.ts_ms DESC "
    "LIMIT 1 "
    "), ''), "
    "(SELECT v2.saved_ms FROM timeline_versions v2 WHERE v2.file_id = ?1 ORDER BY v2.ts_ms DESC LIMIT 1) "
    "FROM timeline_versions v WHERE v.file_id = ?1";

// Files with a version whose note, tags, milestone title, reason label or reason
// matches, newest match first; the seventh column is the text to show.
constexpr const char* kAnnotationFileColumns =
    "SELECT f.drive_id, f.file_name, COALESCE(f.drive_name, ''), "
    "MAX(v.ts_ms), COUNT(v.version_id), ";
// A file's newest version id (f: the file).
constexpr const char* kNewestVersionIdColumn =
    "COALESCE(( "
    "SELECT v2.version_id FROM timeline_versions v2 "
    "WHERE v2.file_id = f.file_id "
    "ORDER BY v2.ts_ms DESC "
    "LIMIT 1 "
    "), ''), ";
// The text to show of a matching version v3: its milestone title, note, tags, reason
// label, whichever matches first, else its reason.
constexpr const char* kMatchTextCase =
    "CASE "
    "WHEN instr(COALESCE(v3.milestone_title, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.milestone_title, '')), ?2) > 0 "
    "THEN v3.milestone_title "
    "WHEN instr(COALESCE(v3.note, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.note, '')), ?2) > 0 "
    "THEN v3.note "
    "WHEN instr(COALESCE(v3.tags_json, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.tags_json, '')), ?2) > 0 "
    "THEN v3.tags_json "
    "WHEN instr(COALESCE(v3.reason_label, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.reason_label, '')), ?2) > 0 "
    "THEN v3.reason_label "
    "ELSE v3.reason "
    "END ";
// Whether v3's texts match (the annotation condition; its text columns but the
// milestone title are NOT NULL, so COALESCE changes nothing there).
constexpr const char* kMatchConditionV3 =
    "instr(COALESCE(v3.milestone_title, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.milestone_title, '')), ?2) > 0 "
    "OR instr(COALESCE(v3.note, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.note, '')), ?2) > 0 "
    "OR instr(COALESCE(v3.tags_json, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.tags_json, '')), ?2) > 0 "
    "OR instr(COALESCE(v3.reason_label, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.reason_label, '')), ?2) > 0 "
    "OR instr(COALESCE(v3.reason, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.reason, '')), ?2) > 0 ";
// How well a matching v3 shows: 0 by its milestone title, 1 its note, 2 its tags,
// 3 its reason label or reason; the best shown is the lowest, then the newest.
constexpr const char* kMatchRankCase =
    "CASE "
    "WHEN instr(COALESCE(v3.milestone_title, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.milestone_title, '')), ?2) > 0 THEN 0 "
    "WHEN instr(COALESCE(v3.note, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.note, '')), ?2) > 0 THEN 1 "
    "WHEN instr(COALESCE(v3.tags_json, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v3.tags_json, '')), ?2) > 0 THEN 2 "
    "ELSE 3 "
    "END";

// A file's newest version id and the text to show of its best match (f: the file).
std::string annotation_latest_and_text() {
  std::string sql = kNewestVersionIdColumn;
  sql += "COALESCE(( SELECT ";
  sql += kMatchTextCase;
  sql += "FROM timeline_versions v3 WHERE v3.file_id = f.file_id AND ( ";
  sql += kMatchConditionV3;
  sql += ") ORDER BY ";
  sql += kMatchRankCase;
  sql += ", v3.ts_ms DESC LIMIT 1 ), '') ";
  return sql;
}

constexpr const char* kAnnotationFrom =
    "FROM timeline_files f "
    "JOIN timeline_versions v ON v.file_id = f.file_id ";
// The versions whose texts match (exactly, or ASCII-lowered against the lowered query).
constexpr const char* kAnnotationCondition =
    "instr(v.note, ?1) > 0 "
    "OR instr(lower(v.note), ?2) > 0 "
    "OR instr(v.tags_json, ?1) > 0 "
    "OR instr(lower(v.tags_json), ?2) > 0 "
    "OR instr(COALESCE(v.milestone_title, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v.milestone_title, '')), ?2) > 0 "
    "OR instr(COALESCE(v.reason_label, ''), ?1) > 0 "
    "OR instr(lower(COALESCE(v.reason_label, '')), ?2) > 0 "
    "OR instr(v.reason, ?1) > 0 "
    "OR instr(lower(v.reason), ?2) > 0 ";
constexpr const char* kAnnotationGroup =
    "GROUP BY f.file_id "
    "ORDER BY MAX(v.ts_ms) DESC";
// Only versions the annotation index finds the query (?3) or its lowered form (?4)
// in: the index folds case at least as widely as the condition, so every version
// the condition holds for is among them; the condition still decides.
constexpr const char* kAnnotationIndexed =
    " AND v.rowid IN (SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?3 "
    "UNION SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?4)";
// The same for a query that is its own lowered form: the index is asked once (?3).
constexpr const char* kAnnotationIndexedOnce =
    " AND v.rowid IN (SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?3)";
// The rows the annotation index finds, as above (?3, ?4; or ?3 alone).
constexpr const char* kAnnotationCandidates =
    "SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?3 "
    "UNION SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?4";
constexpr const char* kAnnotationCandidatesOnce =
    "SELECT rowid FROM timeline_annotation_trigrams WHERE timeline_annotation_trigrams MATCH ?3";
// Every version newest first, read from the time index alone: row id and time.
constexpr const char* kVersionsByTime =
    "SELECT rowid, ts_ms FROM timeline_versions INDEXED BY idx_timeline_versions_ts ORDER BY ts_ms DESC";
// The file of one version (?3: its row id) when its texts match (?1, ?2).
constexpr const char* kMatchingVersionFileStart = "SELECT v.file_id FROM timeline_versions v WHERE v.rowid = ?3 AND (";
// A file's keys and stored drive name (?3: its id).
constexpr const char* kFileKeysQuery =
    "SELECT f.drive_id, f.file_name, COALESCE(f.drive_name, '') FROM timeline_files f WHERE f.file_id = ?3";
// A file's versions newest first, read from the file-and-time index alone: row id
// (?3: its id).
constexpr const char* kFileVersionsByTime =
    "SELECT rowid FROM timeline_versions INDEXED BY idx_timeline_versions_file_ts WHERE file_id = ?3 "
    "ORDER BY ts_ms DESC";
// One version's id (?3: its row id).
constexpr const char* kVersionIdOfRow = "SELECT version_id FROM timeline_versions WHERE rowid = ?3";
// The largest row id of the versions: about how many there are, at once.
constexpr const char* kVersionRowidBound = "SELECT COALESCE(MAX(rowid), 0) FROM timeline_versions";

constexpr std::array<const char*, 4> kNameMatchKinds = {"nameExact", "namePrefix", "nameContains", "pathContains"};

struct NameCandidate {
  int rank = 0;
  detail::NameMatch match;
};

std::string seen_key(std::string_view drive_id, std::string_view file_name) {
  std::string key(drive_id);
  key += '\0';
  key += file_name;
  return key;
}

// A hit's file columns: keys, the archive's drive name, newest time and count.
HistoryFileSearchHit file_search_hit_of(std::string drive_id, std::string file_name, const std::string& stored_drive,
                                        int64_t newest, int64_t count, const DriveNameMap& drive_names) {
  HistoryFileSearchHit hit;
  hit.drive_id = std::move(drive_id);
  hit.file_name = std::move(file_name);
  hit.drive_name = archive_drive_name(stored_drive, hit.drive_id, drive_names);
  hit.last_timestamp_ms = newest < 0 ? 0 : static_cast<uint64_t>(newest);
  hit.version_count = count < 0 ? 0
                      : count > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                      : static_cast<uint32_t>(count);
  return hit;
}

IoResult<SqliteStatement> prepare_bound(ArchiveConnection& conn, std::string_view sql,
                                       const FileSearchRequest& request) {
  auto stmt = SqliteStatement::prepare(conn.handle(), sql);
  if (!stmt.ok()) return stmt;
  stmt->bind_text(1, request.query).bind_text(2, request.query_lower);
  return stmt;
}

// Whether the lowered query is the query itself: the index then has one phrase to find.
bool lowered_is_query(const FileSearchRequest& request) { return request.query == request.query_lower; }

// The index's phrases: ?3 the query's, ?4 the lowered one's unless it is the same.
void bind_index_phrases(SqliteStatement& stmt, const FileSearchRequest& request) {
  stmt.bind_text(3, detail::trigram_phrase(request.query));
  if (!lowered_is_query(request)) stmt.bind_text(4, detail::trigram_phrase(request.query_lower));
}

// The walk's steps for each candidate, and at least.
constexpr size_t kWalkStepsPerCandidate = 32;
constexpr size_t kWalkLeastSteps = 4096;

IoResult<int64_t> single_int64(ArchiveConnection& conn, const char* sql) {
  auto stmt = conn.statement(sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  auto row = (*stmt)->step();
  if (!row.ok()) return std::move(row).take_failure();
  return *row ? (*stmt)->column_int64(0) : 0;
}

// The row ids the annotation index finds for `request`, ascending.
IoResult<std::vector<int64_t>> annotation_candidates(ArchiveConnection& conn, const FileSearchRequest& request) {
  auto stmt = conn.statement(lowered_is_query(request) ? kAnnotationCandidatesOnce : kAnnotationCandidates);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  bind_index_phrases(**stmt, request);
  std::vector<int64_t> rowids;
  for (;;) {
    auto more = (*stmt)->step();
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) break;
    rowids.push_back((*stmt)->column_int64(0));
  }
  if (!std::is_sorted(rowids.begin(), rowids.end())) std::sort(rowids.begin(), rowids.end());
  return rowids;
}

// A file the walk found: its match's time and keys, its id for the rest.
struct WalkedFile {
  int64_t file_id = 0;
  detail::AnnotationMatch match;
};

// The files of the versions that match, in the order of their newest match, files of
// one newest time by id, walked newest first on the time index: only the candidates'
// rows are read. Each file is met at its newest match, and those first met at one time
// are judged once that time's entries are all read, `wanted` asked of each; the walk
// ends once `most` files are wanted, or after `budget` index entries (none then: the
// caller reads the matches otherwise).
IoResult<std::optional<std::vector<WalkedFile>>> annotation_matches_by_time(
    ArchiveConnection& conn, const FileSearchRequest& request, const std::vector<int64_t>& candidates,
    std::optional<size_t> budget, const std::function<bool(std::string_view, std::string_view)>& wanted,
    size_t most) {
  auto walk = conn.statement(kVersionsByTime);
  if (!walk.ok()) return std::move(walk).take_failure();
  std::string matching_sql = kMatchingVersionFileStart;
  matching_sql += kAnnotationCondition;
  matching_sql += ")";
  auto matching = conn.statement(matching_sql);
  if (!matching.ok()) return std::move(matching).take_failure();
  (*matching)->bind_text(1, request.query).bind_text(2, request.query_lower);
  auto keys = conn.statement(kFileKeysQuery);
  if (!keys.ok()) return std::move(keys).take_failure();

  std::vector<WalkedFile> files;
  std::unordered_set<int64_t> met;
  std::vector<int64_t> at_time;  // the files first met at `time`
  int64_t time = 0;
  // Judges the files first met at `time`; false once `most` are wanted.
  const auto judge = [&]() -> IoResult<bool> {
    std::sort(at_time.begin(), at_time.end());
    for (int64_t file_id : at_time) {
      (*keys)->reset();
      (*keys)->bind_int64(3, file_id);
      auto row = (*keys)->step();
      if (!row.ok()) return std::move(row).take_failure();
      if (!*row) return failure(IoError::with_message(IoErrorKind::other, "query returned no rows"));
      WalkedFile file{file_id, {}};
      file.match.drive_id = (*keys)->column_text(0);
      file.match.file_name = (*keys)->column_text(1);
      if (!wanted(file.match.drive_id, file.match.file_name)) continue;
      file.match.drive_name = (*keys)->column_text(2);
      file.match.newest_ms = time;
      files.push_back(std::move(file));
      if (files.size() == most) return false;
    }
    at_time.clear();
    return true;
  };
  size_t steps = 0;
  for (;;) {
    if (budget && steps++ == *budget) return std::optional<std::vector<WalkedFile>>();
    auto more = (*walk)->step();
    if (!more.ok()) return std::move(more).take_failure();
    const bool row = *more;
    if (!row || (*walk)->column_int64(1) != time) {
      auto go_on = judge();
      if (!go_on.ok()) return std::move(go_on).take_failure();
      if (!*go_on || !row) break;
      time = (*walk)->column_int64(1);
    }
    const int64_t rowid = (*walk)->column_int64(0);
    if (!std::binary_search(candidates.begin(), candidates.end(), rowid)) continue;
    (*matching)->reset();
    (*matching)->bind_int64(3, rowid);
    auto hit = (*matching)->step();
    if (!hit.ok()) return std::move(hit).take_failure();
    if (!*hit) continue;  // found by the index, but its texts do not match
    const int64_t file_id = (*matching)->column_int64(0);
    if (met.insert(file_id).second) at_time.push_back(file_id);
  }
  return std::optional<std::vector<WalkedFile>>(std::move(files));
}

// One version's rank and text to show (?1, ?2; ?3: its row id) when its texts match.
std::string matched_version_sql() {
  std::string sql = "SELECT ";
  sql += kMatchRankCase;
  sql += ", ";
  sql += kMatchTextCase;
  sql += "FROM timeline_versions v3 WHERE v3.rowid = ?3 AND ( ";
  sql += kMatchConditionV3;
  sql += ")";
  return sql;
}

// Hands the walked files on to `take` with their match count, newest id and text, as
// the per-file statements of the fetch give them (annotation_latest_and_text), read
// from the file's versions among `candidates` only: the index finds every version that
// matches. Its versions are read in the file-and-time index's order, newest first,
// which is the order the per-file statement ranks them in, so of the matches of one
// rank the first read shows.
IoStatus hand_on_walked(ArchiveConnection& conn, const FileSearchRequest& request,
                        const std::vector<int64_t>& candidates, std::vector<WalkedFile> files,
                        const std::function<bool(detail::AnnotationMatch)>& take) {
  auto versions = conn.statement(kFileVersionsByTime);
  if (!versions.ok()) return std::move(versions).take_failure();
  auto version_id = conn.statement(kVersionIdOfRow);
  if (!version_id.ok()) return std::move(version_id).take_failure();
  auto matched = conn.statement(matched_version_sql());
  if (!matched.ok()) return std::move(matched).take_failure();
  (*matched)->bind_text(1, request.query).bind_text(2, request.query_lower);
  for (WalkedFile& file : files) {
    (*versions)->reset();
    (*versions)->bind_int64(3, file.file_id);
    bool newest = true;
    std::optional<int64_t> best_rank;
    for (;;) {
      auto more = (*versions)->step();
      if (!more.ok()) return std::move(more).take_failure();
      if (!*more) break;
      const int64_t rowid = (*versions)->column_int64(0);
      if (newest) {
        newest = false;
        (*version_id)->reset();
        (*version_id)->bind_int64(3, rowid);
        auto row = (*version_id)->step();
        if (!row.ok()) return std::move(row).take_failure();
        if (*row) file.match.latest_version_id = (*version_id)->column_text(0);
      }
      if (!std::binary_search(candidates.begin(), candidates.end(), rowid)) continue;
      (*matched)->reset();
      (*matched)->bind_int64(3, rowid);
      auto hit = (*matched)->step();
      if (!hit.ok()) return std::move(hit).take_failure();
      if (!*hit) continue;
      ++file.match.count;
      const int64_t rank = (*matched)->column_int64(0);
      if (best_rank && *best_rank <= rank) continue;
      best_rank = rank;
      file.match.text = (*matched)->column_text(1);
    }
    if (!take(std::move(file.match))) return {};
  }
  return {};
}

size_t code_points(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace

namespace detail {

std::string file_search_name_sql(const FileSearchRequest& request) {
  const bool indexed = file_search_annotation_indexable(request);
  bool slash = false;
  for (std::string_view text : {std::string_view(request.query), std::string_view(request.query_lower)}) {
    slash = slash || text.find_first_of("/\\") != std::string_view::npos;
  }
  std::string sql = kNameColumns;
  sql += slash || indexed ? kNameCondition : kNameConditionNoSlash;
  if (indexed) sql += lowered_is_query(request) ? kNameIndexedOnce : kNameIndexed;
  sql += kNameOrder;
  return sql;
}

IoStatus file_search_name_matches(ArchiveConnection& conn, const FileSearchRequest& request,
                                  const std::function<void(NameMatch)>& take) {
  auto stmt = prepare_bound(conn, file_search_name_sql(request), request);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  if (file_search_annotation_indexable(request)) bind_index_phrases(*stmt, request);
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) return {};
    if (stmt->column_is_null(4)) continue;  // no versions: not a hit
    NameMatch match;
    match.file_id = stmt->column_int64(0);
    match.drive_id = stmt->column_text(1);
    match.file_name = stmt->column_text(2);
    match.drive_name = stmt->column_text(3);
    match.newest_ms = stmt->column_int64(4);
    take(std::move(match));
  }
}

IoResult<NameDetails> file_search_name_details(ArchiveConnection& conn, int64_t file_id) {
  auto stmt = conn.statement(kNameDetailsQuery);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_int64(1, file_id);
  auto row = (*stmt)->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return failure(IoError::with_message(IoErrorKind::other, "query returned no rows"));
  NameDetails details;
  details.count = (*stmt)->column_int64(0);
  details.latest_version_id = (*stmt)->column_text(1);
  details.latest_saved_ms = (*stmt)->column_int64(2);
  return details;
}

std::string file_search_annotation_sql(bool indexed, bool one_phrase) {
  std::string sql = kAnnotationFileColumns;
  if (indexed) {
    // The file's id in place of its newest id and text, read for the files taken only.
    sql += "f.file_id ";
    sql += kAnnotationFrom;
    sql += "WHERE (";
    sql += kAnnotationCondition;
    sql += ")";
    sql += one_phrase ? kAnnotationIndexedOnce : kAnnotationIndexed;
    sql += " ";
    sql += kAnnotationGroup;
    // Files of one newest time in the scan's order, whichever way the versions are read.
    sql += ", f.file_id";
  } else {
    sql += annotation_latest_and_text();
    sql += kAnnotationFrom;
    sql += "WHERE ";
    sql += kAnnotationCondition;
    sql += kAnnotationGroup;
  }
  return sql;
}

std::string file_search_annotation_file_sql() {
  std::string sql = "SELECT ";
  sql += annotation_latest_and_text();
  sql += "FROM timeline_files f WHERE f.file_id = ?3";
  return sql;
}

IoStatus file_search_annotation_matches(ArchiveConnection& conn, const FileSearchRequest& request,
                                        const std::function<bool(std::string_view, std::string_view)>& wanted,
                                        const std::function<bool(AnnotationMatch)>& take, size_t most,
                                        AnnotationPlan plan) {
  if (most == 0) return {};
  const bool indexed = file_search_annotation_indexable(request);
  if (indexed && plan != AnnotationPlan::fetch_matches) {
    auto candidates = annotation_candidates(conn, request);
    if (!candidates.ok()) return std::move(candidates).take_failure();
    if (candidates->empty()) return {};  // the index finds every version that matches
    std::optional<size_t> budget;  // none: the walk goes on to the end
    if (plan == AnnotationPlan::automatic) {
      auto bound = single_int64(conn, kVersionRowidBound);
      if (!bound.ok()) return std::move(bound).take_failure();
      const auto found = static_cast<double>(candidates->size());
      // Fetching reads each candidate's row, the walk about (versions / candidates)
      // index entries for each file it takes: the walk pays from about the square root
      // of a sixteenth of the versions on. Past its budget, the candidates are fetched.
      if (found * found * 16 < static_cast<double>(*bound)) {
        plan = AnnotationPlan::fetch_matches;
      } else {
        budget = kWalkStepsPerCandidate * candidates->size() + kWalkLeastSteps;
      }
    }
    if (plan != AnnotationPlan::fetch_matches) {
      auto walked = annotation_matches_by_time(conn, request, *candidates, budget, wanted, most);
      if (!walked.ok()) return std::move(walked).take_failure();
      if (*walked) return hand_on_walked(conn, request, *candidates, std::move(**walked), take);
    }
  }
  auto stmt = prepare_bound(conn, file_search_annotation_sql(indexed, lowered_is_query(request)), request);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  std::optional<SqliteStatement> per_file;
  if (indexed) {
    bind_index_phrases(*stmt, request);
    auto file_stmt = prepare_bound(conn, file_search_annotation_file_sql(), request);
    if (!file_stmt.ok()) return std::move(file_stmt).take_failure();
    per_file.emplace(std::move(*file_stmt));
  }
  size_t handed = 0;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::move(more).take_failure();
    if (!*more) return {};
    AnnotationMatch match;
    match.drive_id = stmt->column_text(0);
    match.file_name = stmt->column_text(1);
    if (!wanted(match.drive_id, match.file_name)) continue;
    match.drive_name = stmt->column_text(2);
    match.newest_ms = stmt->column_int64(3);
    match.count = stmt->column_int64(4);
    if (per_file) {
      per_file->reset();
      per_file->bind_int64(3, stmt->column_int64(5));
      auto row = per_file->step();
      if (!row.ok()) return std::move(row).take_failure();
      if (!*row) return failure(IoError::with_message(IoErrorKind::other, "query returned no rows"));
      match.latest_version_id = per_file->column_text(0);
      match.text = per_file->column_text(1);
    } else {
      match.latest_version_id = stmt->column_text(5);
      match.text = stmt->column_text(6);
    }
    if (!take(std::move(match)) || ++handed == most) return {};
  }
}

bool file_search_annotation_indexable(const FileSearchRequest& request) {
  for (std::string_view text : {std::string_view(request.query), std::string_view(request.query_lower)}) {
    if (!is_valid_utf8(text) || text.find('\0') != std::string_view::npos || code_points(text) < 3) return false;
  }
  return true;
}

std::string trigram_phrase(std::string_view text) {
  std::string phrase = "\"";
  for (char c : text) {
    phrase += c;
    if (c == '"') phrase += '"';
  }
  phrase += '"';
  return phrase;
}

}  // namespace detail

IoResult<HistoryFileSearchPage> timeline_archive_find_files(ArchiveConnection& conn, const AppState& state,
                                                            const FileSearchRequest& request) {
  const DriveNameMap drive_names = archive_drive_name_map(state.root);

  std::set<std::string, std::less<>> seen;
  std::vector<NameCandidate> candidates;
  auto named = detail::file_search_name_matches(conn, request, [&](detail::NameMatch match) {
    const auto rank = file_name_match_rank(match.file_name, request.query);
    if (!rank) return;
    seen.insert(seen_key(match.drive_id, match.file_name));
    candidates.push_back({*rank, std::move(match)});
  });
  if (!named.ok()) return std::move(named).take_failure();
  std::stable_sort(candidates.begin(), candidates.end(), [](const NameCandidate& a, const NameCandidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.match.newest_ms != b.match.newest_ms) return a.match.newest_ms > b.match.newest_ms;
    return a.match.file_name < b.match.file_name;  // std::string compares as unsigned bytes
  });

  // Count and newest id only for the page's files.
  HistoryFileSearchPage page;
  const uint64_t end = uint64_t{request.offset} + request.limit;
  for (uint64_t i = request.offset; i < end && i < candidates.size(); ++i) {
    detail::NameMatch& match = candidates[i].match;
    auto details = detail::file_search_name_details(conn, match.file_id);
    if (!details.ok()) return std::move(details).take_failure();
    HistoryFileSearchHit hit = file_search_hit_of(std::move(match.drive_id), std::move(match.file_name),
                                                  match.drive_name, match.newest_ms, details->count, drive_names);
    hit.match_kind = kNameMatchKinds[candidates[i].rank];
    hit.latest_version_id = std::move(details->latest_version_id);
    hit.last_saved_at_ms = details->latest_saved_ms < 0 ? 0 : static_cast<uint64_t>(details->latest_saved_ms);
    page.hits.push_back(std::move(hit));
  }
  page.has_more = candidates.size() > end;
  if (request.offset != 0) return page;

  size_t note_hits = 0;
  auto found = detail::file_search_annotation_matches(
      conn, request,
      [&](std::string_view drive_id, std::string_view file_name) {
        return !seen.contains(seen_key(drive_id, file_name));
      },
      [&](detail::AnnotationMatch match) {
        HistoryFileSearchHit hit = file_search_hit_of(match.drive_id, match.file_name, match.drive_name,
                                                      match.newest_ms, match.count, drive_names);
        hit.match_kind = "note";
        hit.latest_version_id = std::move(match.latest_version_id);
        hit.match_snippet = search_match_snippet(match.text, request.query);
        page.hits.push_back(std::move(hit));
        return ++note_hits < kFileSearchMaxNoteHits;
      },
      kFileSearchMaxNoteHits);
  if (!found.ok()) return std::move(found).take_failure();
  return page;
}

IoResult<HistoryFileSearchPage> timeline_archive_search_files(const AppState& state, std::string_view query,
                                                              uint32_t limit, uint32_t offset) {
  const std::string_view trimmed = trim_unicode_whitespace(query);
  if (trimmed.empty()) return HistoryFileSearchPage{};
  timeline_archive_drain_pending(state);
  FileSearchRequest request;
  request.query = std::string(trimmed);
  request.query_lower = to_unicode_lower(trimmed);
  request.offset = offset;
  request.limit = limit == 0 ? 1 : std::min(limit, kFileSearchMaxLimit);

  // How far the last run got: past the count, and the page it found before the
  // incomplete check met a damaged archive.
  bool counted = false;
  std::optional<HistoryFileSearchPage> found;
  auto searched = with_archive_repair(state, [&]() -> IoResult<HistoryFileSearchPage> {
    counted = false;
    found.reset();
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    auto any = timeline_archive_has_versions(session->conn);
    if (!any.ok()) return std::move(any).take_failure();
    counted = true;
    HistoryFileSearchPage page;
    if (*any) {
      auto files = timeline_archive_find_files(session->conn, state, request);
      if (!files.ok()) return files;
      page = std::move(*files);
    }
    auto incomplete = timeline_archive_read_incomplete(session->conn);
    if (incomplete.ok()) {
      page.partial = *incomplete;
    } else if (sqlite_error_is_damage(incomplete.error())) {
      found = std::move(page);
      return std::move(incomplete).take_failure();
    } else {
      page.partial = true;
    }
    return page;
  });
  if (searched.ok()) return searched;
  // An archive that cannot be read (even after its repair) gives no hits, said partial.
  if (!counted) return HistoryFileSearchPage{.partial = true};
  if (found) {
    found->partial = true;
    return std::move(*found);
  }
  return searched;
}

}  // namespace kelvo::archive
