// The file search's annotation index against the scan it replaces: the indexed
// statement returns the rows of the scanning statement, in its order, for queries of
// three characters and more in any case, accents and quotes included, and for none;
// shorter queries keep the scan; the index follows every writer (insert, re-upsert,
// note, tag and milestone edits, deletes); an archive made before the index gets it,
// filled, when it is opened.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_writers.h"
#include "archive/file_search.h"
#include "archive_query_fixture.h"
#include "base/unicode_forms.h"

namespace kelvo::archive {
namespace {

using history::LocalHistoryVersion;
using kelvo::testing::kArchiveDay0Ms;
using kelvo::testing::kArchiveHourMs;

using AnnotationRows = std::vector<std::vector<std::string>>;

using detail::AnnotationPlan;

constexpr AnnotationPlan kPlans[] = {AnnotationPlan::automatic, AnnotationPlan::fetch_matches,
                                     AnnotationPlan::walk_by_time};

class FileSearchIndexTest : public kelvo::testing::ArchiveQueryTest {
 protected:
  // Six files whose versions carry notes, tags, milestone titles, reason labels and
  // reasons in mixed case, with accents, quotes and two files of one newest time.
  void archive_annotated_files() {
    struct Text {
      const char* note;
      std::vector<std::string> tags;
      const char* milestone;
      const char* reason_label;
      const char* reason;
    };
    const std::vector<std::vector<Text>> files = {
        {{"Logo colours for the client", {}, nullptr, "", "saved"},
         {"", {"final"}, nullptr, "", "auto_saved"}},
        {{"the LOGO is too small", {"Client"}, "Sent to printer", "Print run", "manual_backup"},
         {"ab", {}, nullptr, "", "saved"}},
        {{"Été: résumé des retouches", {}, nullptr, "Étape 2", "saved"},
         {"\"quoted\" words and a b c", {"x"}, nullptr, "", "saved"}},
        {{"İstanbul office", {"Straße"}, nullptr, "", "saved"}, {"", {}, "v2 final", "", "saved"}},
        {{"nothing to see", {}, nullptr, "", "saved"}},
        {{"lo", {"LoGo"}, nullptr, "", "imported"}},
    };
    for (size_t f = 0; f < files.size(); ++f) {
      std::vector<LocalHistoryVersion> versions;
      for (size_t i = 0; i < files[f].size(); ++i) {
        const Text& t = files[f][i];
        // Files 1 and 2 share their newest time: ties in the final order.
        const int64_t hour = f == 2 ? 1 + static_cast<int64_t>(i) : static_cast<int64_t>(f + i);
        LocalHistoryVersion v = archive_version("f" + std::to_string(f) + "_v" + std::to_string(i),
                                                kArchiveDay0Ms + hour * kArchiveHourMs);
        v.note = t.note;
        v.tags = t.tags;
        if (t.milestone) v.milestone_title = std::string(t.milestone);
        v.reason_label = t.reason_label;
        v.reason = t.reason;
        versions.push_back(std::move(v));
      }
      archive_versions("d1", "Folder/file_" + std::to_string(f) + ".psd", versions);
    }
  }

  static FileSearchRequest request_of(const std::string& query) {
    FileSearchRequest request;
    request.query = query;
    request.query_lower = to_unicode_lower(query);
    return request;
  }

  // The rows of the statement that scans every version's texts.
  std::vector<detail::AnnotationMatch> scanned_matches(const std::string& query) {
    const FileSearchRequest request = request_of(query);
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    auto stmt = SqliteStatement::prepare(session->conn.handle(), detail::file_search_annotation_sql(false));
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    stmt->bind_text(1, request.query).bind_text(2, request.query_lower);
    std::vector<detail::AnnotationMatch> rows;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.ok()) << more.error().message;
      if (!more.ok() || !*more) return rows;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int64(3),
                      stmt->column_int64(4), stmt->column_text(5), stmt->column_text(6)});
    }
  }

  // What the search reads: through the index where the query allows, as `plan` says.
  std::vector<detail::AnnotationMatch> searched_matches(const std::string& query,
                                                        AnnotationPlan plan = AnnotationPlan::automatic) {
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    std::vector<detail::AnnotationMatch> rows;
    auto done = detail::file_search_annotation_matches(
        session->conn, request_of(query), [](std::string_view, std::string_view) { return true; },
        [&](detail::AnnotationMatch match) {
          rows.push_back(std::move(match));
          return true;
        },
        std::numeric_limits<size_t>::max(), plan);
    EXPECT_TRUE(done.ok()) << done.error().message;
    return rows;
  }

  static bool indexable(const std::string& query) { return detail::file_search_annotation_indexable(request_of(query)); }

  // Every indexable query of the table: the indexed rows are the scan's rows.
  size_t expect_index_matches_scan(const std::vector<std::string>& queries) {
    size_t with_rows = 0;
    for (const std::string& query : queries) {
      if (!indexable(query)) continue;
      const auto scanned = scanned_matches(query);
      for (AnnotationPlan plan : kPlans) {
        EXPECT_EQ(searched_matches(query, plan), scanned) << "query \"" << query << "\", plan " << int(plan);
      }
      if (!scanned.empty()) ++with_rows;
    }
    return with_rows;
  }

  int64_t sql_count(const char* sql) {
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    auto row = stmt->step();
    return row.ok() && *row ? stmt->column_int64(0) : -1;
  }

  // The annotated files, plus files of one name on two drives, backslashed, accented,
  // quoted and empty names, and a file whose only version was deleted.
  void archive_named_files() {
    archive_annotated_files();
    archive_one("d2", "Folder/file_1.psd", archive_version("d2_v0", kArchiveDay0Ms + 9 * kArchiveHourMs));
    archive_one("d2", "Folder\\Sub\\LOGO_file.psd", archive_version("d2_v1", kArchiveDay0Ms));
    archive_one("d2", "", archive_version("d2_v2", kArchiveDay0Ms));
    archive_one("d2", "Été/Ünïcode_Straße.psd", archive_version("d2_v3", kArchiveDay0Ms + 2 * kArchiveHourMs));
    archive_one("d2", "Say \"Logo\" twice.psd", archive_version("d2_v4", kArchiveDay0Ms + 2 * kArchiveHourMs));
    archive_versions("d2", "İstanbul/LoGo.PSD",
                     {archive_version("d2_v5", kArchiveDay0Ms + 3 * kArchiveHourMs),
                      archive_version("d2_v6", kArchiveDay0Ms + 3 * kArchiveHourMs),
                      archive_version("d2_v7", kArchiveDay0Ms + kArchiveHourMs)});
    archive_one("d2", "logo_emptied.psd", archive_version("d2_v8", kArchiveDay0Ms));
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    auto deleted = timeline_archive_delete_version(session->conn, "d2_v8");
    ASSERT_TRUE(deleted.ok() && *deleted);
  }

  // The rows of the name statement the search used to run: keys, stored drive name,
  // newest time, count and newest id of every matching file.
  AnnotationRows original_name_rows(const std::string& query) {
    static const std::string original =
        "SELECT f.drive_id, f.file_name, COALESCE(f.drive_name, ''), MAX(v.ts_ms), COUNT(v.version_id), "
        "COALESCE(( SELECT v2.version_id FROM timeline_versions v2 WHERE v2.file_id = f.file_id "
        "ORDER BY v2.ts_ms DESC LIMIT 1 ), '') FROM timeline_files f JOIN timeline_versions v ON v.file_id = f.file_id "
        "WHERE instr(replace(f.file_name, char(92), '/'), ?1) > 0 "
        "OR instr(lower(replace(f.file_name, char(92), '/')), ?2) > 0 GROUP BY f.file_id";
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    auto stmt = SqliteStatement::prepare(session->conn.handle(), original);
    EXPECT_TRUE(stmt.ok());
    stmt->bind_text(1, query).bind_text(2, to_unicode_lower(query));
    AnnotationRows rows;
    for (;;) {
      auto more = stmt->step();
      if (!more.ok() || !*more) return rows;
      std::vector<std::string> row;
      for (int c = 0; c < 6; ++c) row.push_back(stmt->column_text(c));
      rows.push_back(std::move(row));
    }
  }

  // The same columns as the search reads them: the name matches, then each one's details.
  AnnotationRows searched_name_rows(const std::string& query) {
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    std::vector<detail::NameMatch> matches;
    auto done = detail::file_search_name_matches(session->conn, request_of(query),
                                                 [&](detail::NameMatch match) { matches.push_back(std::move(match)); });
    EXPECT_TRUE(done.ok()) << done.error().message;
    AnnotationRows rows;
    for (const auto& match : matches) {
      auto details = detail::file_search_name_details(session->conn, match.file_id);
      EXPECT_TRUE(details.ok()) << details.error().message;
      if (!details.ok()) break;
      rows.push_back({match.drive_id, match.file_name, match.drive_name, std::to_string(match.newest_ms),
                      std::to_string(details->count), details->latest_version_id});
    }
    return rows;
  }

  const std::vector<std::string> name_queries_ = {
      "file", "FILE_1", "Folder/Sub", "folder\\sub", "Sub\\LOGO", "sub/logo", "logo", "LOGO", "LoGo.psd", "", "/",
      ".psd", "zzz", "olo", "lo", "é", "été", "ÉTÉ/", "ünïcode", "ÜNÏCODE", "straße", "STRASSE", "İstanbul",
      "istanbul", "\"logo\"", "\"Lo", "emptied", "file_", "Folder/file_1.psd"};

  const std::vector<std::string> queries_ = {
      "logo", "LOGO", "Logo", "lOgO", "olo", "colours", "client", "CLIENT", "printer", "Print run", "manual_b",
      "saved", "auto_", "été", "ÉTÉ", "Étape", "résumé", "RÉSUMÉ", "\"quoted\"", "\"quo", "a b c", "İstanbul",
      "istanbul", "straße", "STRASSE", "final", "v2 final", "[\"final\"]", "imported", "zzz_nothing", "gog",
      "ab", "lo", "a", "É", "\"\""};
};

TEST_F(FileSearchIndexTest, IndexedStatementReturnsTheScansRowsInItsOrder) {
  archive_annotated_files();
  EXPECT_GE(expect_index_matches_scan(queries_), 15u);
}

// The indexed search reads the versions newest first and stops once `take` wants no
// more: what it hands on is the scan's rows in the scan's order, less the files
// `wanted` refuses, up to the stop, also when the stop falls among files of one newest
// time, and for files whose several matching versions are counted.
TEST_F(FileSearchIndexTest, StoppingEarlyGivesTheScansFirstRows) {
  // Twenty files, their newest matches four to an hour (hours 0 to 4, newest last),
  // each with an older match and a version that does not match. The files are made
  // first, then their versions written in the other order, so that files of one time
  // come in the other order on the time index than by id.
  const auto versions_of = [](int f) {
    const int64_t newest = kArchiveDay0Ms + (f / 4) * kArchiveHourMs;
    LocalHistoryVersion older = archive_version("t" + std::to_string(f) + "_a", newest - 10 * kArchiveHourMs);
    older.note = f % 2 == 0 ? "Deadline moved" : "";
    older.tags = {"deadline"};
    LocalHistoryVersion plain = archive_version("t" + std::to_string(f) + "_b", newest + kArchiveHourMs / 2);
    LocalHistoryVersion matching = archive_version("t" + std::to_string(f) + "_c", newest);
    matching.milestone_title = std::string("DEADLINE " + std::to_string(f));
    return std::vector<LocalHistoryVersion>{older, plain, matching};
  };
  const auto name_of = [](int f) { return "Tied/file_" + std::to_string(100 - f) + ".psd"; };
  for (int f = 0; f < 20; ++f) archive_versions("d1", name_of(f), {archive_version("seed_" + std::to_string(f), 1)});
  for (int f = 19; f >= 0; --f) archive_versions("d1", name_of(f), versions_of(f));
  struct Case {
    const char* what;
    const char* query;
    std::set<std::string> refused;  // file names `wanted` refuses
    size_t taken;                   // the files handed on: `take` wants no more after
    size_t most;                    // ... or the most asked for
  };
  const size_t all = std::numeric_limits<size_t>::max();
  const Case cases[] = {
      {"the stop inside an hour's four files", "deadline", {}, 6, all},
      {"the stop at an hour's end", "deadline", {}, 8, 8},
      {"refused files among them", "DEADLINE", {"Tied/file_81.psd", "Tied/file_96.psd", "Tied/file_99.psd"}, 5, 5},
      {"every file", "Deadline", {"Tied/file_90.psd"}, 100, all},
      {"a query of the older notes only", "line moved", {}, 3, 3},
  };
  for (const auto& [c, plan] : [&] {
         std::vector<std::pair<Case, AnnotationPlan>> runs;
         for (const Case& c : cases) {
           for (AnnotationPlan plan : kPlans) runs.emplace_back(c, plan);
         }
         return runs;
       }()) {
    SCOPED_TRACE(std::string(c.what) + ", plan " + std::to_string(int(plan)));
    ASSERT_TRUE(indexable(c.query));
    std::vector<detail::AnnotationMatch> expected;
    for (auto& row : scanned_matches(c.query)) {
      if (expected.size() < c.taken && !c.refused.contains(row.file_name)) expected.push_back(std::move(row));
    }
    ASSERT_GE(expected.size(), 3u);
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    std::vector<detail::AnnotationMatch> handed;
    std::vector<std::string> asked;
    auto done = detail::file_search_annotation_matches(
        session->conn, request_of(c.query),
        [&](std::string_view, std::string_view file_name) {
          asked.emplace_back(file_name);
          return !c.refused.contains(std::string(file_name));
        },
        [&](detail::AnnotationMatch match) {
          handed.push_back(std::move(match));
          return handed.size() < c.taken;
        },
        c.most, plan);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(handed, expected);
    // Given the most, nothing is asked about past them (as the search asks).
    if (c.most != all) {
      const auto refused =
          std::count_if(asked.begin(), asked.end(), [&](const std::string& f) { return c.refused.contains(f); });
      EXPECT_EQ(asked.size(), expected.size() + refused);
    }
  }
}

// A file the walk finds gets the count, newest id and text the per-file statements
// give, read from its versions the index found: matches of one rank and one time (in
// either row order, a row moved by a delete and re-insert), a better rank older than a
// worse one, versions the index finds but the condition refuses, newest versions of
// one time.
TEST_F(FileSearchIndexTest, AWalkedFileGetsTheScansCountNewestIdAndText) {
  const auto noted = [](const char* id, int64_t hour, const char* note) {
    LocalHistoryVersion v = archive_version(id, kArchiveDay0Ms + hour * kArchiveHourMs);
    v.note = note;
    return v;
  };
  LocalHistoryVersion lock = archive_version("b_lock", kArchiveDay0Ms + kArchiveHourMs);
  lock.milestone_title = std::string("Logo lock");
  LocalHistoryVersion handoff = archive_version("c_handoff", kArchiveDay0Ms + 3 * kArchiveHourMs);
  handoff.reason_label = "Logo handoff";
  LocalHistoryVersion exported = archive_version("c_export", kArchiveDay0Ms + 3 * kArchiveHourMs);
  exported.reason = "logo_export";
  LocalHistoryVersion tagged = archive_version("e_tag", kArchiveDay0Ms + 2 * kArchiveHourMs);
  tagged.tags = {"LOGO", "pass"};
  archive_versions("d1", "Ties/a.psd",
                   {noted("a_old", 1, "logo draft"), noted("a_x", 5, "second logo pass"),
                    noted("a_y", 5, "first logo pass"), noted("a_new1", 6, ""), noted("a_new2", 6, "")});
  archive_versions("d1", "Ties/b.psd", {lock, noted("b_note", 4, "logo, as locked")});
  archive_versions("d1", "Ties/c.psd", {exported, handoff, noted("c_plain", 7, "nothing")});
  archive_versions("d1", "Ties/d.psd",
                   {noted("d_upper", 8, "ÄRGER im Büro"), noted("d_lower", 2, "ärger im Büro")});
  archive_versions("d1", "Ties/e.psd", {tagged, noted("e_pass", 2, "a pass at the LOGO")});
  archive_versions("d1", "Ties/f.psd", {noted("f_1", 9, "logo pass one"), noted("f_2", 9, "logo pass two")});
  // f_1 written again after f_2: of the two, it now comes last in row order.
  {
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    auto deleted = timeline_archive_delete_version(session->conn, "f_1");
    ASSERT_TRUE(deleted.ok() && *deleted);
  }
  archive_one("d1", "Ties/f.psd", noted("f_1", 9, "logo pass one"));

  struct Case {
    const char* query;
    size_t files;  // the files the scan finds
  };
  const Case cases[] = {{"logo", 5}, {"LOGO", 5}, {"pass", 3}, {"ärger", 1}, {"ÄRGER", 1},
                        {"handoff", 1}, {"logo_export", 1}, {"Logo lock", 1}, {"zzz", 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(indexable(c.query)) << c.query;
    const auto scanned = scanned_matches(c.query);
    EXPECT_EQ(scanned.size(), c.files) << c.query;
    for (AnnotationPlan plan : kPlans) {
      EXPECT_EQ(searched_matches(c.query, plan), scanned) << "query \"" << c.query << "\", plan " << int(plan);
    }
  }
  // What the scan says of them, so that the ties above are ties.
  const auto logo = scanned_matches("logo");
  const auto file = [&](const std::string& name) {
    auto found = std::find_if(logo.begin(), logo.end(), [&](const auto& m) { return m.file_name == name; });
    return found == logo.end() ? detail::AnnotationMatch{} : *found;
  };
  EXPECT_EQ(file("Ties/a.psd").count, 3);
  EXPECT_EQ(file("Ties/b.psd").text, "Logo lock");
  EXPECT_EQ(file("Ties/b.psd").count, 2);
  EXPECT_EQ(file("Ties/c.psd").count, 2);
  EXPECT_EQ(file("Ties/e.psd").text, "a pass at the LOGO");
  EXPECT_EQ(file("Ties/f.psd").count, 2);
  const auto arger = scanned_matches("ärger");
  ASSERT_EQ(arger.size(), 1u);
  EXPECT_EQ(arger[0].count, 1);
  EXPECT_EQ(arger[0].text, "ärger im Büro");
  EXPECT_EQ(arger[0].latest_version_id, "d_upper");
}

TEST_F(FileSearchIndexTest, OnlyQueriesOfThreeCharactersOrMoreUseTheIndex) {
  const std::pair<const char*, bool> cases[] = {
      {"logo", true}, {"abc", true}, {"été", true}, {"ab", false}, {"é", false}, {"lo", false},
      {"a\xff" "bc", false}};
  for (const auto& [query, expected] : cases) EXPECT_EQ(indexable(query), expected) << query;
  FileSearchRequest with_nul;
  with_nul.query = std::string("ab\0cd", 5);
  with_nul.query_lower = with_nul.query;
  EXPECT_FALSE(detail::file_search_annotation_indexable(with_nul));
}

TEST_F(FileSearchIndexTest, TheIndexFollowsEveryWriter) {
  archive_annotated_files();
  // A re-upsert with another note, an edit of note and tags, a milestone set and one
  // cleared, a version deleted.
  LocalHistoryVersion rewritten = archive_version("f0_v0", kArchiveDay0Ms);
  rewritten.note = "now about the poster";
  archive_one("d1", "Folder/file_0.psd", rewritten);
  ArchiveMetaChange change;
  change.note = "Logo moved here";
  change.tags = std::vector<std::string>{"moved"};
  auto edited = timeline_archive_update_version_meta(state_, "d1", "Folder/file_4.psd", "f4_v0", change);
  ASSERT_TRUE(edited.ok() && edited->has_value());
  ASSERT_TRUE(timeline_archive_set_milestone(state_, "d1", "Folder/file_5.psd", "f5_v0", std::string("Logo lock")).ok());
  ASSERT_TRUE(timeline_archive_set_milestone(state_, "d1", "Folder/file_1.psd", "f1_v0", std::nullopt).ok());
  {
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    auto deleted = timeline_archive_delete_version(session->conn, "f2_v0");
    ASSERT_TRUE(deleted.ok() && *deleted);
  }
  std::vector<std::string> queries = queries_;
  queries.insert(queries.end(), {"poster", "moved", "Logo lock", "résumé"});
  EXPECT_GE(expect_index_matches_scan(queries), 15u);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM timeline_annotation_trigrams"),
            sql_count("SELECT COUNT(*) FROM timeline_versions"));
}

TEST_F(FileSearchIndexTest, AnArchiveMadeBeforeTheIndexGetsItFilledOnOpen) {
  archive_annotated_files();
  {
    // The archive as it was before the index: none of its objects.
    auto conn = timeline_archive_open(root_.path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(sqlite_exec(conn->handle(),
                            "DROP TRIGGER timeline_annotation_trigrams_insert; "
                            "DROP TRIGGER timeline_annotation_trigrams_delete; "
                            "DROP TRIGGER timeline_annotation_trigrams_update; "
                            "DROP TABLE timeline_annotation_trigrams;")
                    .ok());
  }
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'timeline_annotation_trigrams' OR "
                      "(type = 'trigger' AND name LIKE 'timeline_annotation_trigrams_%')"),
            4);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM timeline_annotation_trigrams"), 10);
  EXPECT_GE(expect_index_matches_scan(queries_), 15u);
  // Opened again, the archive with its index is only read.
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite3_total_changes(conn->handle()), 0);
}

TEST_F(FileSearchIndexTest, NameReadingReturnsTheOriginalStatementsRows) {
  archive_named_files();
  size_t with_rows = 0;
  for (const std::string& query : name_queries_) {
    const AnnotationRows original_rows = original_name_rows(query);
    EXPECT_EQ(searched_name_rows(query), original_rows) << "query \"" << query << "\"";
    if (original_rows.size() > 1) ++with_rows;
  }
  EXPECT_GE(with_rows, 6u);
}

TEST_F(FileSearchIndexTest, TheNameIndexFollowsFilesAddedAndRemoved) {
  archive_named_files();
  ASSERT_TRUE(timeline_archive_remove_file(state_, "d2", "Folder/file_1.psd").ok());
  archive_one("d3", "New\\logo_late.psd", archive_version("d3_v0", kArchiveDay0Ms + 20 * kArchiveHourMs));
  for (const std::string& query : name_queries_) {
    EXPECT_EQ(searched_name_rows(query), original_name_rows(query)) << "query \"" << query << "\"";
  }
  EXPECT_EQ(searched_name_rows("logo_late").size(), 1u);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM timeline_file_name_trigrams"),
            sql_count("SELECT COUNT(*) FROM timeline_files"));
}

TEST_F(FileSearchIndexTest, AnArchiveMadeBeforeTheNameIndexGetsItFilledOnOpen) {
  archive_named_files();
  {
    auto conn = timeline_archive_open(root_.path());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(sqlite_exec(conn->handle(),
                            "DROP TRIGGER timeline_file_name_trigrams_insert; "
                            "DROP TRIGGER timeline_file_name_trigrams_delete; "
                            "DROP TRIGGER timeline_file_name_trigrams_update; "
                            "DROP TABLE timeline_file_name_trigrams;")
                    .ok());
  }
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'timeline_file_name_trigrams' OR "
                      "(type = 'trigger' AND tbl_name = 'timeline_files' AND name LIKE 'timeline_file_name_trigrams%')"),
            4);
  EXPECT_EQ(sql_count("SELECT COUNT(*) FROM timeline_file_name_trigrams"),
            sql_count("SELECT COUNT(*) FROM timeline_files"));
  for (const std::string& query : name_queries_) {
    EXPECT_EQ(searched_name_rows(query), original_name_rows(query)) << "query \"" << query << "\"";
  }
  auto conn = timeline_archive_open(root_.path());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite3_total_changes(conn->handle()), 0);
}

TEST_F(FileSearchIndexTest, SearchFindsAnnotationHitsThroughTheIndex) {
  archive_annotated_files();
  auto page = timeline_archive_search_files(state_, "LOGO", 40, 0);
  ASSERT_TRUE(page.ok()) << page.error().message;
  std::vector<std::string> files;
  for (const auto& hit : page->hits) files.push_back(hit.file_name + ":" + hit.match_kind);
  // Newest match first: file_5 (tag "LoGo", hour 5), file_1 (hour 1), file_0 (hour 0).
  EXPECT_EQ(files, (std::vector<std::string>{"Folder/file_5.psd:note", "Folder/file_1.psd:note",
                                             "Folder/file_0.psd:note"}));
}

}  // namespace
}  // namespace kelvo::archive
