// The archive's version queries on a real archive: the paged search and its filter,
// hostile search text, the day and hour drill-downs, the row mapping and the
// milestone lists.
#include "archive/archive_version_queries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive/archive_filter.h"
#include "archive/sqlite_statement.h"
#include "archive/timeline_archive_install.h"
#include "archive_query_fixture.h"
#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/documents/document_paths.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/stable_file_ids.h"

namespace kelvo::archive {
namespace {

using history::LocalHistoryVersion;
using kelvo::testing::kArchiveDay0Ms;
using kelvo::testing::kArchiveDayMs;
using kelvo::testing::kArchiveHourMs;

// Checks the archive's read queries end to end: each fixture test stores versions of known times,
// runs a query on the same state, and compares the version ids it gets back. Rows are reduced to a
// list of ids where order matters and to a set where only membership does. Times are offsets from
// kArchiveDay0Ms, the first millisecond of 2025-03-09 in the tests' local time, so expected days
// and hours can be worked out by hand. The last test needs no archive and covers only the reading
// of query parameters from JSON.
std::vector<std::string> queried_ids(const VersionRows& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.version_id);
  return ids;
}

// Loses order and repeats, so use it only where neither is being tested.
std::set<std::string> queried_id_set(const VersionRows& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.version_id);
  return ids;
}

class ArchiveVersionQueriesTest : public kelvo::testing::ArchiveQueryTest {
 protected:
  // Seven versions of one file an hour apart: v0 oldest, v6 newest.
  void archive_seven() {
    std::vector<LocalHistoryVersion> versions;
    // Version v3, for example, is stamped three hours after the start of the day.
    for (int i = 0; i < 7; ++i) versions.push_back(archive_version("v" + std::to_string(i), kArchiveDay0Ms + i * kArchiveHourMs));
    archive_versions("drive_local_1", "poster.psd", versions);
  }

  std::set<std::string> search(const ArchiveCatalogQueryParams& params) {
    auto rows = timeline_archive_query_versions(state_, params, 100, 0);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    // A failed query gives an id that no case expects, so an error cannot pass for an empty
    // result.
    return rows.ok() ? queried_id_set(*rows) : std::set<std::string>{"<failed>"};
  }

  std::set<std::string> search_text(const std::string& query) {
    ArchiveCatalogQueryParams params;
    params.query = query;
    return search(params);
  }
};

TEST_F(ArchiveVersionQueriesTest, PagesNewestFirstWithTotalFromTheOffsetAndOneRowBeyond) {
  archive_seven();
  // `limit` is what the caller asks for, `used_limit` what the page reports after it is brought
  // into 1 to 500.
  struct Case {
    uint32_t offset, limit;
    std::vector<std::string> ids;
    uint32_t total, used_limit;
    bool has_more;
  };
  // The total is not a full count: it is the offset, plus the rows on the page, plus one if a
  // further row was seen. Offset 0 with limit 3 gives 0 + 3 + 1 = 4 although seven are stored, and
  // offset 4 gives 4 + 3 = 7 with nothing beyond. Past the end the total equals the offset, so 50
  // stays 50. The last case puts the offset at the top of uint32_t, where the sum must not wrap
  // round to a small number.
  const Case cases[] = {
      {0, 0, {"v6"}, 2, 1, true},
      {0, 3, {"v6", "v5", "v4"}, 4, 3, true},
      {3, 3, {"v3", "v2", "v1"}, 7, 3, true},
      {4, 3, {"v2", "v1", "v0"}, 7, 3, false},
      {7, 3, {}, 7, 3, false},
      {50, 10, {}, 50, 10, false},
      {0, 1000, {"v6", "v5", "v4", "v3", "v2", "v1", "v0"}, 7, 500, false},
      {4294967295u, 1, {}, 4294967295u, 1, false},
  };
  for (const Case& c : cases) {
    ArchiveCatalogQueryParams params;
    params.offset = c.offset;
    params.limit = c.limit;
    auto page = timeline_archive_query_page(state_, params);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(queried_ids(page->rows), c.ids) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->total, c.total) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->offset, c.offset);
    EXPECT_EQ(page->limit, c.used_limit) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->has_more, c.has_more) << c.offset << "/" << c.limit;
  }
}

// A page without a full-text query is found on the time index first; it holds the rows
// the plain statement over the joined rows gives, in its order, versions of one time
// (many here, over three files written in turn) included.
TEST_F(ArchiveVersionQueriesTest, APageHoldsWhatThePlainStatementGivesTiesIncluded) {
  // Three rounds of three files with 20 versions each make 180 rows. A later round adds to a
  // file's earlier versions, since the round is part of each id.
  for (int round = 0; round < 3; ++round) {
    for (const char* file : {"a.psd", "b.psd", "c.psd"}) {
      std::vector<LocalHistoryVersion> versions;
      for (int i = 0; i < 20; ++i) {
        // The id starts with the file's first letter, as in "b1_19". The hour is (i * 7 + round) %
        // 9, so 20 versions share nine hours and each batch has ties: in round 0, i = 0, 9 and 18
        // all fall on hour 0.
        versions.push_back(archive_version(std::string(file, 1) + std::to_string(round) + "_" + std::to_string(i),
                                           kArchiveDay0Ms + ((i * 7 + round) % 9) * kArchiveHourMs));
      }
      // One noted version per batch makes nine in all, enough for the notes case to skip two and
      // fill a page of five.
      versions.back().note = "checked";
      archive_versions("drive_local_1", file, versions);
    }
  }
  // The reference answer: a direct join with the same filter, sorted and cut by SQLite itself,
  // without the step over the time index.
  auto plain = [&](const ArchiveCatalogQueryParams& params, uint32_t limit, uint32_t offset) {
    // WHERE 1=1 gives the filter a clause to extend and keeps the statement valid when it adds
    // nothing.
    std::string sql = "SELECT v.version_id FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id "
                      "WHERE 1=1";
    std::vector<SqlValue> values;
    timeline_archive_filter_sql(params, sql, values);
    // There is no second sort key. Versions of one time come in whatever order this statement
    // gives, and the paged query is held to that same order.
    sql += " ORDER BY v.ts_ms DESC LIMIT ? OFFSET ?";
    // Values are bound by position, so the limit and then the offset must follow those the filter
    // added.
    values.emplace_back(static_cast<int64_t>(limit));
    values.emplace_back(static_cast<int64_t>(offset));
    std::vector<std::string> ids;
    // The session must outlive the statement, which runs on its connection.
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok());
    bind_sql_values(*stmt, 1, values);
    while (*stmt->step()) ids.push_back(stmt->column_text(0));
    return ids;
  };
  ArchiveCatalogQueryParams everything;
  ArchiveCatalogQueryParams later;
  // Both ends count, so this takes hours 3 to 7: 93 of the 180 rows.
  later.filter_date_from_ms = kArchiveDay0Ms + 3 * kArchiveHourMs;
  later.filter_date_to_ms = kArchiveDay0Ms + 7 * kArchiveHourMs;
  ArchiveCatalogQueryParams hour;
  // A bare hour key, without a "kind:" prefix, is a valid scope too. Hour 5 holds 18 rows.
  hour.period_scope = "2025-03-09T05";
  ArchiveCatalogQueryParams noted;
  noted.filter_has_note = true;
  const struct {
    const char* name;
    const ArchiveCatalogQueryParams* params;
    uint32_t limit, offset;
  } cases[] = {{"all", &everything, 50, 0},  {"all, deep", &everything, 51, 100}, {"all, by one", &everything, 1, 77},
               {"past the end", &everything, 50, 180}, {"a range", &later, 13, 5}, {"an hour", &hour, 7, 3},
               {"notes", &noted, 5, 2}};
  // Offset 180 is exactly the number of rows, so that case expects an empty page and not an error.
  for (const auto& c : cases) {
    auto rows = timeline_archive_query_versions(state_, *c.params, c.limit, c.offset);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().message;
    const auto expected = plain(*c.params, c.limit, c.offset);
    EXPECT_EQ(queried_ids(*rows), expected) << c.name;
  }
  // Two empty lists would also agree, so these make sure the narrow cases really compare rows.
  EXPECT_FALSE(plain(later, 13, 5).empty());
  EXPECT_FALSE(plain(hour, 7, 3).empty());
}

TEST_F(ArchiveVersionQueriesTest, WritesThePageAsOneCompactObjectInKeyOrder) {
  archive_one("drive_local_1", "poster.psd", archive_version("only", kArchiveDay0Ms));
  ArchiveCatalogQueryParams params;
  // A limit of 0 is raised to 1, and the JSON reports the raised value.
  params.limit = 0;
  auto page = timeline_archive_query_page(state_, params);
  ASSERT_TRUE(page.ok());
  // Only the start and the end of the text are pinned, so the row's later fields can change
  // without touching this test.
  const std::string json = serialize_archive_query_page(*page);
  EXPECT_TRUE(json.starts_with(R"({"rows":[{"driveId":"drive_local_1","fileName":"poster.psd","versionId":"only",)"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(}],"total":1,"offset":0,"limit":1,"hasMore":false})")) << json;
}

TEST_F(ArchiveVersionQueriesTest, FiltersByNoteTagsTimeScopeAndWords) {
  auto a = archive_version("a", kArchiveDay0Ms + 1000);
  a.note = "poster draft memo";
  auto b = archive_version("b", kArchiveDay0Ms + 2000);
  b.tags = {"client"};
  auto c = archive_version("c", kArchiveDay0Ms + kArchiveDayMs);
  // A note of blanks alone does not count as a note, so c must stay out of the note filter's
  // result.
  c.note = "   ";
  archive_versions("drive_local_1", "poster.psd", {a, b, c});
  auto d = archive_version("d", kArchiveDay0Ms + 2 * kArchiveDayMs);
  d.pinned = true;
  archive_one("drive_local_1", "art/Logo final.psd", d);

  const std::set<std::string> all = {"a", "b", "c", "d"};
  ArchiveCatalogQueryParams p;
  p.filter_has_note = true;
  EXPECT_EQ(search(p), (std::set<std::string>{"a"}));
  // With both flags set, either one is enough: a has only a note and b only a tag, and both are
  // found.
  p.filter_has_tags = true;
  EXPECT_EQ(search(p), (std::set<std::string>{"a", "b"}));
  p.filter_has_note = false;
  EXPECT_EQ(search(p), (std::set<std::string>{"b"}));

  ArchiveCatalogQueryParams window;
  // The window keeps versions on its edges. It starts after a (1000 ms) and before b (2000 ms),
  // and ends exactly on c's time, so c is in.
  window.filter_date_from_ms = kArchiveDay0Ms + 1500;
  window.filter_date_to_ms = kArchiveDay0Ms + kArchiveDayMs;
  EXPECT_EQ(search(window), (std::set<std::string>{"b", "c"}));
  // The start is now one millisecond past the end. Such a range matches nothing and is not an
  // error.
  window.filter_date_from_ms = kArchiveDay0Ms + kArchiveDayMs + 1;
  EXPECT_EQ(search(window), std::set<std::string>{});

  ArchiveCatalogQueryParams scope;
  // Blanks around the scope are ignored.
  scope.period_scope = " day:2025-03-09 ";
  EXPECT_EQ(search(scope), (std::set<std::string>{"a", "b"}));
  scope.period_scope = "month:2025-03";
  EXPECT_EQ(search(scope), all);
  scope.period_scope = "decade:2020";  // no range: no condition
  EXPECT_EQ(search(scope), all);

  // A lone #word sets no condition, and neither does blank text. Beside another word it does
  // count: b and c are in poster.psd too, but only a also has "memo".
  EXPECT_EQ(search_text("#memo"), all);
  EXPECT_EQ(search_text("  \t "), all);
  EXPECT_EQ(search_text("#memo poster"), (std::set<std::string>{"a"}));
  // Case is ignored, and the file name is searched as well as the note.
  EXPECT_EQ(search_text("LOGO"), (std::set<std::string>{"d"}));
  EXPECT_EQ(search_text("logo final"), (std::set<std::string>{"d"}));
  // Words must all be found in one version. Here "logo" is in d and "draft" in a, so nothing
  // matches.
  EXPECT_EQ(search_text("logo draft"), std::set<std::string>{});
  EXPECT_EQ(search_text("client"), (std::set<std::string>{"b"}));
}

// Quotes, FTS5 operators, column filters, SQL and NUL bytes in the search text are
// words like any other: the query keeps its shape and each gives a plain answer.
TEST_F(ArchiveVersionQueriesTest, HostileSearchTextIsMatchedLiterally) {
  // h1 holds its words in the note, h2 in the file name, and h3 holds text that looks like FTS5
  // syntax.
  auto h1 = archive_version("h1", kArchiveDay0Ms + 1);
  h1.note = R"(he said "logo" NOT final)";
  archive_one("drive_local_1", "notes.txt", h1);
  archive_one("drive_local_1", "Logo final.psd", archive_version("h2", kArchiveDay0Ms + 2));
  auto h3 = archive_version("h3", kArchiveDay0Ms + 3);
  h3.note = "near(x) or y*";
  archive_one("drive_local_1", "misc.psd", h3);

  using Ids = std::set<std::string>;
  // Read as operators, "logo NOT final" would drop h1 and "logo OR final" would find h1 and h2. As
  // words, the first finds h1, which has all three, and the second finds nothing, since no version
  // has "or" beside "logo". Quotes alone hold no word and match nothing, unlike blank text, which
  // matches everything.
  const std::pair<std::string, Ids> cases[] = {
      {R"("logo")", {"h1", "h2"}},
      {R"(logo")", {"h1", "h2"}},
      {R"(")", {}},
      {R"("")", {}},
      {"NOT", {"h1"}},
      {"logo NOT final", {"h1"}},
      {"logo OR final", {}},
      {"NEAR(x", {"h3"}},
      {"y*", {"h3"}},
      {"^logo", {"h1", "h2"}},
      {"notes:logo", {}},
      {"file_name:logo", {}},
      {"'; DROP TABLE timeline_versions; --", {}},
      {std::string("logo\0final", 10), {"h2"}},
      {std::string("\0", 1), {}},
  };
  // A piece without spaces is matched as a phrase. "notes:logo" misses h1, which has "notes" in
  // its file name and "logo" in its note, not side by side. The explicit length 10 keeps the NUL
  // inside the string; it parts the two words, and only h2 has them next to each other.
  for (const auto& [query, expected] : cases) EXPECT_EQ(search_text(query), expected) << query;

  // The versions must still be there after the DROP TABLE text has been searched for.
  auto still = timeline_archive_count_versions(state_);
  ASSERT_TRUE(still.ok());
  EXPECT_TRUE(*still);
}

TEST_F(ArchiveVersionQueriesTest, RewrittenAndRemovedVersionsLeaveNoStaleWords) {
  auto first = archive_version("w1", kArchiveDay0Ms + 1);
  first.note = "alpha";
  auto second = archive_version("w2", kArchiveDay0Ms + 2);
  second.note = "gamma";
  archive_versions("drive_local_1", "words.psd", {first, second});
  // Archiving the same id again replaces the stored version and its searchable words. w2 is not in
  // this second call and must stay as it was.
  first.note = "beta";
  archive_one("drive_local_1", "words.psd", first);
  EXPECT_EQ(search_text("alpha"), std::set<std::string>{});
  EXPECT_EQ(search_text("beta"), (std::set<std::string>{"w1"}));
  EXPECT_EQ(search_text("gamma"), (std::set<std::string>{"w2"}));

  auto removed = timeline_archive_remove_file(state_, "drive_local_1", "words.psd");
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  // The count is of versions removed, not files.
  EXPECT_EQ(*removed, 2u);
  // SQLite may give a new row the rowid of a deleted one. Words left behind in the search index
  // could then lead to w3, so the old words are searched for only after it is stored.
  archive_one("drive_local_1", "later.psd", archive_version("w3", kArchiveDay0Ms + 3));
  EXPECT_EQ(search_text("beta"), std::set<std::string>{});
  EXPECT_EQ(search_text("gamma"), std::set<std::string>{});
  EXPECT_EQ(search_text("later"), (std::set<std::string>{"w3"}));
}

TEST_F(ArchiveVersionQueriesTest, DrillDownReturnsTheNewest500OfADay) {
  std::vector<LocalHistoryVersion> versions;
  // One a minute: 600 versions fill the first ten hours of the day.
  for (int i = 0; i < 600; ++i) versions.push_back(archive_version("d" + std::to_string(i), kArchiveDay0Ms + i * 60000));
  // One version lies a millisecond before the day and one on the next midnight. The day includes
  // its first instant but not the next day's, or "after" would be the first row below.
  versions.push_back(archive_version("before", kArchiveDay0Ms - 1));
  versions.push_back(archive_version("after", kArchiveDay0Ms + kArchiveDayMs));
  archive_versions("drive_local_1", "busy.psd", versions);

  auto rows = timeline_archive_drill_day_versions(state_, " 2025-03-09 ", nullptr);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // The cap drops the oldest rows: of d0 to d599, the 500 newest end at d100.
  ASSERT_EQ(rows->size(), 500u);
  EXPECT_EQ(rows->front().version_id, "d599");
  EXPECT_EQ(rows->back().version_id, "d100");

  // Hour 01 covers minutes 60 to 119, hence d60 to d119 and nothing from the hours beside it.
  auto hour = timeline_archive_drill_hour_versions(state_, "2025-03-09T01", nullptr);
  ASSERT_TRUE(hour.ok());
  ASSERT_EQ(hour->size(), 60u);
  EXPECT_EQ(hour->front().version_id, "d119");
  EXPECT_EQ(hour->back().version_id, "d60");

  ArchiveCatalogQueryParams params;
  // The filter narrows the day and does not replace it: it sets no lower bound, yet "before" stays
  // out. Its end is inclusive, so d5 at minute 5 is the newest row. The key shows that month and
  // day need no leading zero.
  params.filter_date_to_ms = kArchiveDay0Ms + 5 * 60000;
  auto filtered = timeline_archive_drill_day_versions(state_, "2025-3-9", &params);
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ(queried_ids(*filtered), (std::vector<std::string>{"d5", "d4", "d3", "d2", "d1", "d0"}));
}

TEST_F(ArchiveVersionQueriesTest, InvalidDrillKeysFailAsInvalidInputBeforeAnyQuery) {
  // 2025 is not a leap year, so its 29 February is refused. A month key or a day with a further
  // part is not taken as a day either.
  const std::pair<const char*, const char*> day_cases[] = {{"2025-02-29", "invalid day key"},
                                                           {"2025-03", "invalid day key"},
                                                           {"2025-03-09-01", "invalid day key"}};
  for (const auto& [key, message] : day_cases) {
    auto rows = timeline_archive_drill_day_versions(state_, key, nullptr);
    ASSERT_FALSE(rows.ok()) << key;
    EXPECT_EQ(rows.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(rows.error().message, message);
    EXPECT_EQ(io_error_code(rows.error()), "invalid_input");
  }
  // Unlike the day's parts, the hour needs two digits. It also has to be below 24 and follow a
  // "T".
  for (const char* key : {"2025-03-09T7", "2025-03-09T24", "2025-03-09 07"}) {
    auto rows = timeline_archive_drill_hour_versions(state_, key, nullptr);
    ASSERT_FALSE(rows.ok()) << key;
    EXPECT_EQ(rows.error().message, "invalid hour key");
  }
  // The key is checked before the archive is opened, so a bad one does not even create the
  // database file.
  EXPECT_FALSE(std::filesystem::exists(state_.root / "Metadata" / "timeline_archive.db"));
}

TEST_F(ArchiveVersionQueriesTest, MapsRowsWithRegisteredNamesLabelsAndBranchTypes) {
  // A registered name is trimmed for display, and one of blanks alone counts as no name.
  register_drives({{"drive_named", "  Studio  "}, {"drive_blank", "   "}});
  auto main_v = archive_version("m", kArchiveDay0Ms + 3);
  // No label is set here, so the row must get the built-in one for this reason; a label stored
  // with the version, as in take_v, is used instead.
  main_v.reason = "auto_saved";
  main_v.risk_detail = "   ";
  main_v.tags = {"one", "two"};
  auto take_v = archive_version("t", kArchiveDay0Ms + 2);
  // No document is written for this file, so the type has to come from the branch id alone:
  // "take/alt" reads as a take, "idea" as an experiment, and a version without a branch as main.
  take_v.branch_id = "take/alt";
  take_v.reason_label = "My label";
  take_v.risk_detail = "layer flattened";
  auto exp_v = archive_version("e", kArchiveDay0Ms + 1);
  exp_v.branch_id = "idea";
  exp_v.cloud_version_id = std::string("cv_1");
  archive_versions("drive_named", "a.psd", {main_v, take_v, exp_v});
  // These versions carry a drive name and stable id of their own. The stored name comes before the
  // registered "Studio".
  archive_versions("drive_named", "stored.psd", {archive_version("s", kArchiveDay0Ms)}, "Stored name", "sf_1");
  archive_versions("drive_gone", "b.psd", {archive_version("g", kArchiveDay0Ms)});
  archive_versions("drive_blank", "c.psd", {archive_version("k", kArchiveDay0Ms)});

  auto rows = timeline_archive_list_file_versions(state_, "drive_named", "a.psd", 2000);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(queried_ids(*rows), (std::vector<std::string>{"m", "t", "e"}));
  const auto& m = (*rows)[0];
  EXPECT_EQ(m.drive_name, "Studio");
  EXPECT_EQ(m.reason_label, "자동 저장");
  EXPECT_EQ(m.risk_detail, std::nullopt);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(m.branch_type, "main");
  EXPECT_EQ(m.branch_id, std::nullopt);
  EXPECT_EQ((*rows)[1].branch_type, "take");
  EXPECT_EQ((*rows)[1].reason_label, "My label");
  EXPECT_EQ((*rows)[1].risk_detail, "layer flattened");
  EXPECT_EQ((*rows)[2].branch_type, "experiment");
  EXPECT_EQ((*rows)[2].cloud_version_id, "cv_1");

  auto stored = timeline_archive_list_file_versions(state_, "drive_named", "stored.psd", 10);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().drive_name, "Stored name");
  EXPECT_EQ(stored->front().stable_file_id, "sf_1");
  // An unregistered drive and one with a blank name both give no name, not an empty string.
  for (const char* drive : {"drive_gone", "drive_blank"}) {
    auto other = timeline_archive_list_file_versions(state_, drive, drive == std::string("drive_gone") ? "b.psd" : "c.psd", 10);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ(other->front().drive_name, std::nullopt) << drive;
  }
  // Exact keys only, and the limit holds.
  auto wrong_case = timeline_archive_list_file_versions(state_, "drive_named", "A.psd", 10);
  ASSERT_TRUE(wrong_case.ok());
  EXPECT_TRUE(wrong_case->empty());
  auto one = timeline_archive_list_file_versions(state_, "drive_named", "a.psd", 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(queried_ids(*one), (std::vector<std::string>{"m"}));
}

// One page over several files: each row gets its own file's registered stable id and
// the branch type its own file's document gives, wherever that document lies.
TEST_F(ArchiveVersionQueriesTest, DrillDownMapsEachFilesRowsWithThatFilesIdAndDocument) {
  const std::string drive = "drive_local_1";
  // c.psd gets neither a registered id nor a document, so its row shows the fallback for both.
  ASSERT_TRUE(history::set_stable_file_id(state_.root, drive, "a.psd", "sid_a").ok());
  ASSERT_TRUE(history::set_stable_file_id(state_.root, drive, "b.psd", "sid_b").ok());
  auto versioned = [&](std::string id, int64_t ts_ms, std::string branch) {
    auto v = archive_version(std::move(id), ts_ms);
    v.branch_id = std::move(branch);
    return v;
  };
  // Each document types its branch "take"; the stored ids alone would read "experiment".
  auto document_of = [&](const std::string& file, const std::string& branch,
                         std::vector<LocalHistoryVersion> versions) {
    auto doc = history::new_local_history(drive, file);
    doc.versions = std::move(versions);
    // The type deliberately disagrees with what the id suggests, so "take" in a row proves that
    // the document was read.
    history::LocalHistoryBranch typed;
    typed.branch_id = branch;
    typed.branch_type = "take";
    doc.branches.push_back(typed);
    return kit::to_json_pretty(doc);
  };
  // By time the rows run a2, b1, c1, a1. The two rows of a.psd are kept apart by other files, so a
  // mapping that carried the previous row's file along would show.
  const auto a1 = versioned("a1", kArchiveDay0Ms + 1, "idea_a");
  const auto a2 = versioned("a2", kArchiveDay0Ms + 4, "idea_a");
  const auto b1 = versioned("b1", kArchiveDay0Ms + 3, "idea_b");
  const auto c1 = versioned("c1", kArchiveDay0Ms + 2, "idea_c");
  archive_versions(drive, "a.psd", {a1, a2});
  archive_versions(drive, "b.psd", {b1});
  archive_versions(drive, "c.psd", {c1});
  auto usual = resolve_data_path(state_.root, history::local_history_rel_path(drive, "a.psd"));
  ASSERT_TRUE(usual.ok());
  ASSERT_TRUE(write_file_atomic_at(*usual, document_of("a.psd", "idea_a", {a1, a2})).ok());
  // b.psd has its document only in this recovery backup folder, not at the usual path, so the
  // lookup must search there as well.
  const auto parked = state_.root / "History.recovery_backup.1" / "local" / history::drive_path_segment(drive) /
                      history::sanitize_file_path_segment("b.psd") / "history.json";
  ASSERT_TRUE(write_file_atomic_at(parked, document_of("b.psd", "idea_b", {b1})).ok());

  auto rows = timeline_archive_drill_day_versions(state_, "2025-03-09", nullptr);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  struct Expected {
    const char* id;
    std::optional<std::string> stable_id;
    const char* branch_type;
  };
  const Expected expected[] = {
      {"a2", "sid_a", "take"}, {"b1", "sid_b", "take"}, {"c1", std::nullopt, "experiment"}, {"a1", "sid_a", "take"}};
  // Stops here on a wrong count, since the loop indexes `expected` by the row number.
  ASSERT_EQ(rows->size(), std::size(expected));
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.version_id, expected[i].id);
    EXPECT_EQ(row.stable_file_id, expected[i].stable_id) << expected[i].id;
    EXPECT_EQ(row.branch_type, expected[i].branch_type) << expected[i].id;
  }
}

TEST_F(ArchiveVersionQueriesTest, TheHistoryStoreListsAFilesArchivedVersionsThroughItsHook) {
  // Connects the archive to this state's services, which is how the history function below reaches
  // it.
  install_timeline_archive(*state_.services);
  auto older = archive_version("old", kArchiveDay0Ms + 1);
  older.note = "first";
  older.tags = {"client"};
  older.branch_id = "take/alt";
  older.milestone_title = std::string("Sent");
  auto newer = archive_version("new", kArchiveDay0Ms + 2);
  newer.reason_label = "Stored label";
  newer.cloud_version_id = std::string("cv_9");
  archive_versions("drive_local_1", "a.psd", {older, newer});
  // The newest version of all belongs to another file, so it would come first if the file name
  // were not applied.
  archive_one("drive_local_1", "b.psd", archive_version("other", kArchiveDay0Ms + 3));

  // The namespace matters: the archive has a function of the same name that returns rows, while
  // this one turns them back into LocalHistoryVersion.
  auto listed = history::timeline_archive_list_file_versions(state_, "drive_local_1", "a.psd", 2000);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  const LocalHistoryVersion& n = (*listed)[0];
  EXPECT_EQ(n.id, "new");
  EXPECT_EQ(n.reason_label, "Stored label");
  EXPECT_EQ(n.cloud_version_id, std::optional<std::string>("cv_9"));
  const LocalHistoryVersion& o = (*listed)[1];
  EXPECT_EQ(o.id, "old");
  EXPECT_EQ(o.timestamp_ms, static_cast<uint64_t>(kArchiveDay0Ms + 1));
  EXPECT_EQ(o.note, "first");
  EXPECT_EQ(o.tags, (std::vector<std::string>{"client"}));
  EXPECT_EQ(o.branch_id, "take/alt");
  EXPECT_EQ(o.milestone_title, std::optional<std::string>("Sent"));
  // The snapshot path must come back unchanged, as it is what ties the listed version to its
  // stored content.
  EXPECT_EQ(o.snapshot_rel, older.snapshot_rel);
  auto one = history::timeline_archive_list_file_versions(state_, "drive_local_1", "a.psd", 1);
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().id, "new");
}

TEST_F(ArchiveVersionQueriesTest, MilestoneListsDifferInWhatCounts) {
  // Five versions of one file, newest first, each with one possible mark of a milestone; the last
  // has a title of blanks only.
  auto titled = archive_version("titled", kArchiveDay0Ms + 5);
  titled.milestone_title = std::string("Sent to client");
  auto flagged = archive_version("flagged", kArchiveDay0Ms + 4);
  flagged.is_milestone = true;
  auto pinned = archive_version("pinned", kArchiveDay0Ms + 3);
  pinned.pinned = true;
  auto backup = archive_version("backup", kArchiveDay0Ms + 2);
  backup.reason = "manual_backup";
  auto blank = archive_version("blank", kArchiveDay0Ms + 1);
  blank.milestone_title = std::string("   ");
  archive_versions("drive_local_1", "a.psd", {titled, flagged, pinned, backup, blank});
  auto other = archive_version("other", kArchiveDay0Ms + 6);
  other.milestone_title = std::string("Final");
  archive_one("drive_local_2", "b.psd", other);

  // For one file, a title, the milestone flag, a pin or a manual backup is enough. A blank title
  // is not.
  auto per_file = timeline_archive_list_milestones(state_, "drive_local_1", "a.psd", 200, 0);
  ASSERT_TRUE(per_file.ok()) << per_file.error().message;
  EXPECT_EQ(queried_ids(*per_file), (std::vector<std::string>{"titled", "flagged", "pinned", "backup"}));
  // The offset counts milestones from the newest, so skipping one starts the page at "flagged".
  auto paged = timeline_archive_list_milestones(state_, "drive_local_1", "a.psd", 2, 1);
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(queried_ids(*paged), (std::vector<std::string>{"flagged", "pinned"}));

  // Across files only a real title counts, so the flagged, pinned and backup versions drop out. A
  // blank drive id means all drives.
  auto all = timeline_archive_list_milestones_all(state_, "  ", 500, 0);
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(queried_ids(*all), (std::vector<std::string>{"other", "titled"}));
  auto one_drive = timeline_archive_list_milestones_all(state_, "drive_local_1", 500, 0);
  ASSERT_TRUE(one_drive.ok());
  EXPECT_EQ(queried_ids(*one_drive), (std::vector<std::string>{"titled"}));
}

TEST_F(ArchiveVersionQueriesTest, AnEmptyArchiveListsNothing) {
  // With nothing stored, each query must succeed with an empty answer, so that callers can tell
  // "no versions" from a failure.
  auto any = timeline_archive_count_versions(state_);
  ASSERT_TRUE(any.ok()) << any.error().message;
  EXPECT_FALSE(*any);
  auto page = timeline_archive_query_page(state_, {});
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->rows.empty());
  EXPECT_EQ(page->total, 0u);
  EXPECT_FALSE(page->has_more);
  auto day = timeline_archive_drill_day_versions(state_, "2025-03-09", nullptr);
  ASSERT_TRUE(day.ok());
  EXPECT_TRUE(day->empty());
  auto milestones = timeline_archive_list_milestones_all(state_, "", 10, 0);
  ASSERT_TRUE(milestones.ok());
  EXPECT_TRUE(milestones->empty());
}

TEST(ArchiveQueryParamsRead, ReadsTheObjectAndTheArrayForm) {
  // Unknown keys are ignored, and a null date means no bound.
  auto object = archive_query_params_read(nlohmann::json::parse(
      R"({"query":"logo","filterHasNote":true,"filterDateFromMs":null,"filterDateToMs":5,"periodScope":"day:2025-03-09","limit":20,"other":[1]})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->query, "logo");
  EXPECT_TRUE(object->filter_has_note);
  EXPECT_EQ(object->filter_date_from_ms, std::nullopt);
  EXPECT_EQ(object->filter_date_to_ms, 5);
  EXPECT_EQ(object->period_scope, "day:2025-03-09");
  EXPECT_EQ(object->limit, 20u);

  // The array gives values by position: query, note flag, tags flag, from, to. Missing trailing
  // entries keep their defaults, so the offset is 0.
  auto array = archive_query_params_read(nlohmann::json::parse(R"(["poster", false, true, 1, null])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->query, "poster");
  EXPECT_TRUE(array->filter_has_tags);
  EXPECT_EQ(array->filter_date_from_ms, 1);
  EXPECT_EQ(array->offset, 0u);

  // Values are not converted to fit: a number is no flag, a fraction no time, and negatives are
  // refused. 4294967296 is one more than a uint32_t holds. Null is allowed for a date but not for
  // the query, and an array may not have a ninth entry.
  for (const char* bad : {R"({"filterHasNote":1})", R"({"offset":-1})", R"({"limit":4294967296})",
                          R"({"filterDateFromMs":-1})", R"({"filterDateToMs":1.5})", R"({"query":null})",
                          R"(["q",false,false,null,null,null,0,0,"extra"])", R"("logo")"}) {
    EXPECT_FALSE(archive_query_params_read(nlohmann::json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelvo::archive
