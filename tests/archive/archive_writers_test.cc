/*
 * Exercises the functions that write versions into the timeline archive and checks that four
 * tables stay in step: the file rows, the version rows, their full-text rows and the roll-up
 * counts per year, month, day and hour. Most tests build a version, send it through a writer, and
 * read the tables back with SQL or as a map of counts. The strongest check recomputes the counts
 * from the version rows and compares the two maps. Triggers that raise an error are used to show
 * that a writer which fails midway takes back what it had written. Where a test alters the tables
 * behind the writers' back, it does so before the call under test, because opening the archive may
 * itself bring older tables up to date.
 */
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "archive/archive_records.h"
#include "archive/archive_test_fixture.h"
#include "archive/archive_writers.h"
#include "archive/archive_transaction.h"
#include "archive/period_keys.h"
#include "drives/drive_registry.h"
#include "history/location/stable_file_ids.h"
#include "history/records/local_history_document.h"

namespace kelvo::testing {
namespace {

using namespace kelvo::archive;
using history::LocalHistoryVersion;

class ArchiveWriterTest : public ArchiveTest {
 protected:
  // The result has no pin, note or tags, so it counts as a version without annotation until a test
  // adds one. No saved time is set either, so its periods come from ts_ms. The snapshot path is
  // filled in, which matters for the materialization column.
  static LocalHistoryVersion make_version(const std::string& id, int64_t ts_ms) {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = static_cast<uint64_t>(ts_ms);
    v.reason = "saved";
    v.reason_label = "Saved";
    v.size_bytes = 42;
    v.snapshot_rel = "History/local/d/f/" + id + ".bin";
    return v;
  }

  // The default file and drive let a test repeat an upsert of the same id and hit the same rows;
  // passing another name is how a test moves a version between files.
  IoStatus upsert(const LocalHistoryVersion& v, const std::string& file = "poster.psd",
                  const std::string& drive = "drive-1") {
    return timeline_archive_upsert_version(state_, history::new_local_history(drive, file), v);
  }

  // (kind, key) -> (versions, annotated), as the roll-up table holds them.
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> rollups() {
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> out;
    // Each call opens the archive afresh, so any upgrade done on opening has already happened when
    // the rows are read. The test of old roll-ups depends on this.
    auto conn = connect();
    auto stmt = SqliteStatement::prepare(conn.handle(), kPeriodRollupSelect);
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok()) {
      auto row = stmt->step();
      // An error ends the loop just as the last row does, so it would show up as missing entries
      // in the map and not as a failure of its own.
      if (!row.ok() || !*row) break;
      out[{stmt->column_text(0), stmt->column_text(1)}] = {stmt->column_int64(2), stmt->column_int64(3)};
    }
    return out;
  }

  // The same counts computed afresh from the version rows, each at its shown time, with
  // the one annotation rule.
  std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> rollups_from_versions() {
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>> out;
    auto conn = connect();
    // A saved time of NULL or 0 falls back to the recorded time. With saved_ms 0 and ts_ms 5000,
    // NULLIF gives NULL and COALESCE then picks 5000.
    auto stmt = SqliteStatement::prepare(conn.handle(), "SELECT COALESCE(NULLIF(saved_ms, 0), ts_ms), pinned, note, tags_json FROM timeline_versions");
    EXPECT_TRUE(stmt.ok());
    while (stmt.ok()) {
      auto row = stmt->step();
      if (!row.ok() || !*row) break;
      // Times below zero are counted as time zero, the same rule that the test with a negative
      // stored time expects of the writers.
      auto keys = timeline_period_keys(std::max<int64_t>(stmt->column_int64(0), 0));
      if (!keys) continue;
      const bool annotated =
          archive_version_annotated(stmt->column_int64(1) != 0, stmt->column_text(2), stmt->column_text(3));
      // One version adds one to four entries. At t0_ these are 2025, 2025-03, 2025-03-09 and
      // 2025-03-09T07. The first pair spells out its type so that the list has an element type for
      // the others to convert to.
      for (const auto& [kind, key] : {std::pair<std::string, std::string>{"year", keys->year},
                                      {"month", keys->month}, {"day", keys->day}, {"hour", keys->hour}}) {
        auto& counts = out[{kind, key}];
        counts.first += 1;
        counts.second += annotated ? 1 : 0;
      }
    }
    return out;
  }

  // Pins the zone for the length of a test, so that 07:15 in t0_ falls under the hour key T07
  // whatever the machine is set to.
  ScopedTimeZone zone_{"UTC"};
  const int64_t t0_ = utc_ms(2025, 3, 9, 7, 15);
};

using RollupMap = std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>>;

TEST_F(ArchiveWriterTest, AFirstUpsertMakesOneRowOfEachAndFourRollupsAndARepeatChangesNoCount) {
  auto v = make_version("v1", t0_);
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 1);
  // Each value is {versions, annotated}. Comparing the whole map also proves that no other period
  // row exists, which a lookup of single keys would not.
  const RollupMap first{{{"day", "2025-03-09"}, {1, 0}},
                        {{"hour", "2025-03-09T07"}, {1, 0}},
                        {{"month", "2025-03"}, {1, 0}},
                        {{"year", "2025"}, {1, 0}}};
  EXPECT_EQ(rollups(), first);

  // The id is unchanged, so the second upsert must rewrite the row in place: new label and size,
  // but the same number of rows and the same counts.
  v.reason_label = "Saved again";
  v.size_bytes = 43;
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 1);
  EXPECT_EQ(text_of("SELECT reason_label FROM timeline_versions"), "Saved again");
  EXPECT_EQ(scalar("SELECT size_bytes FROM timeline_versions"), 43);
  EXPECT_EQ(rollups(), first);
}

TEST_F(ArchiveWriterTest, AnAnnotatedStateChangeMovesTheCounts) {
  auto v = make_version("v1", t0_);
  ASSERT_TRUE(upsert(v).ok());
  // One minute later is still 07:16, so both versions share all four periods and each version
  // count is 2.
  ASSERT_TRUE(upsert(make_version("v2", t0_ + 60'000)).ok());
  v.note = "client liked this one";
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups().at({"hour", "2025-03-09T07"}), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{2}, int64_t{1}));
  // A note of spaces is no annotation, but the pin set in the same write is. The version is
  // annotated before and after, so the count has to stay at 1; taking one away or adding a second
  // would both show here.
  v.note = "   ";
  v.pinned = true;  // still annotated: no change
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups().at({"day", "2025-03-09"}), std::make_pair(int64_t{2}, int64_t{1}));
  // With the pin gone and only a blank note left, nothing annotates the version and the count
  // drops to 0.
  v.pinned = false;
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups().at({"month", "2025-03"}), std::make_pair(int64_t{2}, int64_t{0}));
  EXPECT_EQ(rollups(), rollups_from_versions());
}

TEST_F(ArchiveWriterTest, ANewTimeMovesTheVersionToItsNewPeriods) {
  auto v = make_version("v1", t0_);
  v.tags = {"final"};
  ASSERT_TRUE(upsert(v).ok());
  // Day, month and year stay the same while the hour moves from T07 to T09. The old hour must
  // vanish as a row and not stay behind with a count of 0, since the map is compared whole.
  v.timestamp_ms = utc_ms(2025, 3, 9, 9);  // same day, another hour
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups(), (RollupMap{{{"day", "2025-03-09"}, {1, 1}},
                                  {{"hour", "2025-03-09T09"}, {1, 1}},
                                  {{"month", "2025-03"}, {1, 1}},
                                  {{"year", "2025"}, {1, 1}}}));
  // Now all four periods change, and the annotation is lost in the same write. The old periods
  // must give back the annotated count that the version had before, not the one it has now.
  v.timestamp_ms = utc_ms(2024, 12, 31, 23);  // another year
  v.tags.clear();
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups(), (RollupMap{{{"day", "2024-12-31"}, {1, 0}},
                                  {{"hour", "2024-12-31T23"}, {1, 0}},
                                  {{"month", "2024-12"}, {1, 0}},
                                  {{"year", "2024"}, {1, 0}}}));
  // There is one year row by now, so the query needs no key. Its lower bound is that of the new
  // period alone and owes nothing to the 2025 rows.
  EXPECT_EQ(scalar("SELECT min_ts FROM timeline_period_rollups WHERE period_kind = 'year'"),
            utc_ms(2024, 12, 31, 23));
}

TEST_F(ArchiveWriterTest, AVersionIsCountedInThePeriodsOfItsSavedTimeAndLeavesThemWhenDeleted) {
  auto v = make_version("v1", t0_);
  // The two times share month and year but differ in day and hour, so the keys 2025-03-01 and
  // 2025-03-01T12 reveal which of them was used.
  v.saved_at_ms = static_cast<uint64_t>(utc_ms(2025, 3, 1, 12));  // saved last week, recorded today
  v.note = "sketch";
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(rollups(), (RollupMap{{{"day", "2025-03-01"}, {1, 1}},
                                  {{"hour", "2025-03-01T12"}, {1, 1}},
                                  {{"month", "2025-03"}, {1, 1}},
                                  {{"year", "2025"}, {1, 1}}}));
  // An empty string asks for the note to be cleared, while a field left unset asks for nothing.
  // The count must fall in the hour of the saved time, so this writer has to choose its periods by
  // the same rule as the upsert.
  ASSERT_TRUE(timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "v1",
                                                   ArchiveMetaChange{.note = std::string("")})
                  .ok());
  EXPECT_EQ(rollups().at({"hour", "2025-03-01T12"}), std::make_pair(int64_t{1}, int64_t{0}));
  auto conn = connect();
  auto deleted = timeline_archive_delete_version(conn, "v1");
  ASSERT_TRUE(deleted.ok() && *deleted);
  // The last version of a period takes the row with it. Had the deletion used the recorded time,
  // the rows of 1 March would remain.
  EXPECT_TRUE(rollups().empty());
}

// An archive whose roll-ups were counted by recorded time (made before they followed
// the saved time) has them counted again once, when it is opened.
TEST_F(ArchiveWriterTest, AnOldArchivesRollupsAreBroughtOverToTheSavedTimesOnceWhenOpened) {
  // One annotated version saved on 8 March but recorded on 9 March, and one plain version in
  // another file without a saved time. Counted by saved time they fall on different days; counted
  // by recorded time, on the same day.
  auto saved_yesterday = make_version("v1", t0_);
  saved_yesterday.saved_at_ms = static_cast<uint64_t>(utc_ms(2025, 3, 8, 15));
  saved_yesterday.pinned = true;
  ASSERT_TRUE(upsert(saved_yesterday).ok());
  ASSERT_TRUE(upsert(make_version("v2", t0_ + 60'000), "b.ai").ok());
  const RollupMap by_saved_time = rollups();
  ASSERT_EQ(by_saved_time.at({"day", "2025-03-08"}), std::make_pair(int64_t{1}, int64_t{1}));
  // The old archive, written past the opening that would bring it over: its roll-ups
  // by recorded time, no mark.
  const auto tamper = [&](const std::function<void(ArchiveConnection&)>& change) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ArchiveConnection raw(db);
    change(raw);
  };
  tamper([&](ArchiveConnection& raw) {
    // The mark has to go along with the rows; if it stayed, the next opening would take the
    // roll-ups as already brought over and leave them alone.
    ASSERT_TRUE(sqlite_exec(raw.handle(), "DELETE FROM timeline_period_rollups; "
                                          "DELETE FROM timeline_meta WHERE key = 'rollups_by_saved_time'")
                    .ok());
    // Both versions are counted at their recorded times, which gives 2025-03-09 the counts {2, 1}
    // and leaves 2025-03-08 without a row.
    ASSERT_TRUE(timeline_archive_bump_rollups(raw, static_cast<uint64_t>(t0_), true, +1).ok());
    ASSERT_TRUE(timeline_archive_bump_rollups(raw, static_cast<uint64_t>(t0_ + 60'000), false, +1).ok());
  });
  // The recount happens inside this very call, since rollups() opens the archive before it reads.
  EXPECT_EQ(rollups(), by_saved_time) << "the first open counts them again";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_meta WHERE key = 'rollups_by_saved_time'"), 1);
  // Once: a later open reads the mark and leaves the rows as they are.
  tamper([&](ArchiveConnection& raw) {
    // A count of 99 is plainly wrong for two versions. A second recount would put 2 back, so
    // finding 99 afterwards proves that none took place.
    ASSERT_TRUE(sqlite_exec(raw.handle(), "UPDATE timeline_period_rollups SET version_count = 99 "
                                          "WHERE period_kind = 'year'")
                    .ok());
  });
  EXPECT_EQ(rollups().at({"year", "2025"}).first, 99);
}

TEST_F(ArchiveWriterTest, DeletingAVersionAnnotatedOnlyByItsNoteTakesItsAnnotatedCountAway) {
  auto v = make_version("v1", t0_);
  // With no pin and no tags, the deletion can learn that the version was annotated only from its
  // note. Looking at the pinned column alone would leave an annotated count of 1 behind.
  v.note = "a note";
  ASSERT_TRUE(upsert(v).ok());
  ASSERT_TRUE(upsert(make_version("v2", t0_ + 1000)).ok());
  auto conn = connect();
  auto deleted = timeline_archive_delete_version(conn, "v1");
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(rollups().at({"hour", "2025-03-09T07"}), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 1);
  // Deleting an id that is already gone is a success that reports false. It must not lower the
  // counts a second time, or v2 would lose its place in the roll-ups.
  auto again = timeline_archive_delete_version(conn, "v1");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(rollups(), rollups_from_versions());
}

TEST_F(ArchiveWriterTest, ANegativeStoredTimeIsRemovedFromThePeriodsOfTimeZero) {
  // Time zero is counted under the first hour of 1970 in UTC. The column is then forced to -5000
  // with the roll-ups left as they are, so the deletion has to treat the negative time as zero.
  // Taken literally, it would look for periods at the end of 1969 and leave the 1970 rows
  // standing.
  ASSERT_TRUE(upsert(make_version("v0", 0)).ok());
  exec("UPDATE timeline_versions SET ts_ms = -5000");
  auto conn = connect();
  auto deleted = timeline_archive_delete_version(conn, "v0");
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  EXPECT_TRUE(rollups().empty());
}

TEST_F(ArchiveWriterTest, CountersNeverGoBelowZero) {
  auto conn = connect();
  // A removal from periods without rows, and from rows that count less than it takes.
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, static_cast<uint64_t>(t0_), true, -1).ok());
  // A removal must not create rows for periods that have none.
  EXPECT_TRUE(rollups().empty());
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, static_cast<uint64_t>(t0_), false, +1).ok());
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, static_cast<uint64_t>(t0_ + 1), false, +1).ok());
  // Two plain versions are there, but the removal claims an annotated one. The version count goes
  // from 2 to 1, while the annotated count stays at 0 instead of falling to -1.
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, static_cast<uint64_t>(t0_), true, -1).ok());
  EXPECT_EQ(rollups().at({"day", "2025-03-09"}), std::make_pair(int64_t{1}, int64_t{0}));
  EXPECT_EQ(scalar("SELECT MIN(annotated_count) FROM timeline_period_rollups"), 0);
}

TEST_F(ArchiveWriterTest, BumpsAddAndRemoveOneVersionInEachOfTheFourPeriods) {
  auto conn = connect();
  // The later time of the 07 hour is added first, so the earlier one has to pull min_ts down after
  // the row exists.
  const uint64_t early = static_cast<uint64_t>(utc_ms(2025, 3, 9, 7, 0));
  const uint64_t late = static_cast<uint64_t>(utc_ms(2025, 3, 9, 7, 40));
  const uint64_t next_hour = static_cast<uint64_t>(utc_ms(2025, 3, 9, 8, 5));
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, late, false, +1).ok());
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, early, true, 5).ok());  // any direction >= 1 adds one
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, next_hour, false, +1).ok());
  // The day holds all three versions, the 07 hour holds two and the 08 hour one. Only the bump at
  // 07:00 was annotated, so the 08 hour shows 0.
  EXPECT_EQ(rollups(), (RollupMap{{{"day", "2025-03-09"}, {3, 1}},
                                  {{"hour", "2025-03-09T07"}, {2, 1}},
                                  {{"hour", "2025-03-09T08"}, {1, 0}},
                                  {{"month", "2025-03"}, {3, 1}},
                                  {{"year", "2025"}, {3, 1}}}));
  EXPECT_EQ(scalar("SELECT min_ts FROM timeline_period_rollups WHERE period_key = '2025-03-09T07'"),
            static_cast<int64_t>(early));
  EXPECT_EQ(scalar("SELECT max_ts FROM timeline_period_rollups WHERE period_key = '2025-03-09T07'"),
            static_cast<int64_t>(late));
  // The 08 hour reaches zero and loses its row. Taking away the annotated 07:00 version then
  // leaves only the plain one of 07:40, hence {1, 0} everywhere.
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, next_hour, false, 0).ok());  // 0 removes
  ASSERT_TRUE(timeline_archive_bump_rollups(conn, early, true, -1).ok());
  EXPECT_EQ(rollups(), (RollupMap{{{"day", "2025-03-09"}, {1, 0}},
                                  {{"hour", "2025-03-09T07"}, {1, 0}},
                                  {{"month", "2025-03"}, {1, 0}},
                                  {{"year", "2025"}, {1, 0}}}));
  // Removals never narrow the bounds.
  EXPECT_EQ(scalar("SELECT min_ts FROM timeline_period_rollups WHERE period_key = '2025-03-09T07'"),
            static_cast<int64_t>(early));
}

TEST_F(ArchiveWriterTest, RollupsEqualACountOfTheVersionsAfterAnyMixOfWrites) {
  // The seed is fixed and the standard defines the numbers mt19937 yields, so a failing run can be
  // repeated exactly.
  std::mt19937 rng(20250309);
  const std::vector<std::string> files = {"a.psd", "b.ai", "c.docx"};
  std::vector<LocalHistoryVersion> known;
  for (int step = 0; step < 300; ++step) {
    // Out of ten values, 0 to 4 insert, 5 to 7 rewrite a known version, 8 changes its note and
    // tags, and 9 deletes.
    const int op = static_cast<int>(rng() % 10);
    // An empty list forces an insert, which also keeps the other branches from taking a remainder
    // by zero.
    if (op < 5 || known.empty()) {
      // The step number makes each id new. Times lie on half-hour steps up to 199 after t0_, about
      // four days, so versions both share periods and spread over several.
      auto v = make_version("v" + std::to_string(step), t0_ + static_cast<int64_t>(rng() % 200) * 1'800'000);
      v.pinned = rng() % 4 == 0;
      // About a third get a saved time up to 399 hours before the recorded one, which is enough to
      // cross into February.
      if (rng() % 3 == 0) v.saved_at_ms = v.timestamp_ms - static_cast<uint64_t>(rng() % 400) * 3'600'000;
      // Notes and tags are sometimes blank on purpose, so that the writers and the recount must
      // agree on what counts as an annotation.
      if (rng() % 3 == 0) v.note = rng() % 2 ? "note" : "  ";
      if (rng() % 3 == 0) v.tags = {rng() % 2 ? "tag" : " "};
      known.push_back(v);
      ASSERT_TRUE(upsert(v, files[rng() % files.size()]).ok());
    } else if (op < 8) {
      auto& v = known[rng() % known.size()];
      // Moves the recorded time by -50 to +49 hours; the cast to a signed type comes before the
      // subtraction so that it can go negative. A version with a saved time must stay in its
      // periods all the same.
      v.timestamp_ms += (static_cast<int64_t>(rng() % 100) - 50) * 3'600'000;
      v.pinned = !v.pinned;
      // The file is left at its default, so a version inserted under another name also moves to
      // poster.psd here.
      ASSERT_TRUE(upsert(v).ok());
    } else if (op < 9) {
      const auto& v = known[rng() % known.size()];
      ArchiveMetaChange change;
      change.note = rng() % 2 ? std::string("edited") : std::string("");
      change.tags = std::vector<std::string>{};
      // The entry in known is not updated, so a later rewrite may bring the older note or tags
      // back. That does no harm, because the final check reads the database and not this list.
      ASSERT_TRUE(timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", v.id, change).ok());
    } else {
      const size_t at = rng() % known.size();
      auto conn = connect();
      ASSERT_TRUE(timeline_archive_delete_version(conn, known[at].id).ok());
      // The id must leave the list as well, or a later step would pick a version that no longer
      // exists.
      known.erase(known.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // One comparison after all 300 steps is enough: an error made in an early step stays in the
  // counts unless its period row is dropped.
  EXPECT_EQ(rollups(), rollups_from_versions());
}

TEST_F(ArchiveWriterTest, MaterializationFollowsTheCloudIdAndTheSnapshotPath) {
  struct Case {
    std::optional<std::string> cloud;
    std::string snapshot;
    const char* expected;
  };
  // A blank cloud id or path counts as absent. A path of two spaces beside a cloud id gives
  // cloud_only, and a version with neither still falls back to local_blob.
  const Case cases[] = {
      {"cloud-1", "History/local/x.bin", "local_and_cloud"},
      {"cloud-1", "  ", "cloud_only"},
      {"  ", "History/local/x.bin", "local_blob"},
      {std::nullopt, "", "local_blob"},
  };
  // A new id per case gives each its own row, so no case can read a value left over from the one
  // before.
  int n = 0;
  for (const auto& c : cases) {
    auto v = make_version("m" + std::to_string(n++), t0_);
    v.cloud_version_id = c.cloud;
    v.snapshot_rel = c.snapshot;
    ASSERT_TRUE(upsert(v).ok());
    EXPECT_EQ(text_of("SELECT materialization FROM timeline_versions WHERE version_id = '" + v.id + "'"),
              c.expected);
  }
}

TEST_F(ArchiveWriterTest, PathsAreTrimmedNotesKeptAndBlankRiskDetailsStoredAsNull) {
  auto v = make_version("v1", t0_);
  v.snapshot_rel = "  History/local/d/f/v1.bin \n";
  v.thumb_rel = " t.png ";
  v.note = "  keep my spaces  ";
  // Unlike the note, which keeps its outer spaces, a risk detail of blanks alone becomes NULL;
  // text_of shows NULL as "(null)".
  v.risk_detail = " \t ";
  v.tags = {"a\"b", "é"};
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(text_of("SELECT snapshot_rel FROM timeline_versions"), "History/local/d/f/v1.bin");
  EXPECT_EQ(text_of("SELECT thumb_rel FROM timeline_versions"), "t.png");
  EXPECT_EQ(text_of("SELECT note FROM timeline_versions"), "  keep my spaces  ");
  EXPECT_EQ(text_of("SELECT risk_detail FROM timeline_versions"), "(null)");
  // The version row holds the tags as JSON with the quote escaped, whereas the full-text row holds
  // the bare tags joined by a space.
  EXPECT_EQ(text_of("SELECT tags_json FROM timeline_versions"), "[\"a\\\"b\",\"é\"]");
  EXPECT_EQ(text_of("SELECT tags FROM timeline_versions_fts"), "a\"b é");
}

TEST_F(ArchiveWriterTest, TheSearchedSummaryJoinsSummaryChangeSummaryAndHintLabels) {
  auto v = make_version("v1", t0_);
  v.summary = "  Cover redone ";
  v.change_summary = " ";
  // Traced through: the summary is trimmed to "Cover redone", the blank change summary adds
  // nothing, "Title" is taken once although two operations carry it, the "unrelated" operation is
  // skipped, and "Red" comes last. The AI summary set below stays out of the searched text.
  v.semantic_operations = history::SemanticOperations{
      nlohmann::json{{"opType", "text_change"}, {"label", " Title "}},
      nlohmann::json{{"opType", "unrelated"}, {"label", "skipped"}},
      nlohmann::json{{"opType", "layer_change"}, {"label", "Title"}},
      nlohmann::json{{"opType", "color_change"}, {"label", "Red"}}};
  v.ai_summary = "not searched";
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(text_of("SELECT summary FROM timeline_versions_fts"), "Cover redone Title Red");
  // A missing cloud id is stored as empty text in the full-text row, not as NULL.
  EXPECT_EQ(text_of("SELECT cloud_version_id FROM timeline_versions_fts"), "");
}

TEST_F(ArchiveWriterTest, TheFileRowGainsAStableIdAndKeepsIt) {
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  EXPECT_EQ(text_of("SELECT stable_file_id FROM timeline_files"), "(null)");
  // The id is recorded after the file row already exists, so the next upsert for the same file has
  // to fill in the empty column, even though it writes a different version.
  ASSERT_TRUE(history::set_stable_file_id(root_.path(), "drive-1", "poster.psd", "stable-7").ok());
  ASSERT_TRUE(upsert(make_version("v2", t0_)).ok());
  EXPECT_EQ(text_of("SELECT stable_file_id FROM timeline_files"), "stable-7");
  // The forced value differs from the recorded "stable-7". An upsert for another file must leave
  // it alone.
  exec("UPDATE timeline_files SET stable_file_id = 'kept'");
  ASSERT_TRUE(upsert(make_version("v3", t0_), "other.psd").ok());
  EXPECT_EQ(text_of("SELECT stable_file_id FROM timeline_files WHERE file_name = 'poster.psd'"), "kept");
}

TEST_F(ArchiveWriterTest, TheFileRowCarriesTheRegisteredDrivesName) {
  NewDrive drive;
  drive.name = "Studio";
  drive.type = "local";
  drive.local_mount_path = root_.path().string();
  // The insert takes the validated form of the drive, so validation comes first; the mount path is
  // the test's own root.
  auto valid = validate_new_drive(drive);
  ASSERT_TRUE(valid.ok()) << valid.error().message;
  ASSERT_TRUE(insert_drive(root_.path(), "drive-1", *valid).ok());
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  // A drive that is not registered does not stop the write; its file row simply has no drive name.
  ASSERT_TRUE(upsert(make_version("w1", t0_), "x.psd", "unregistered").ok());
  EXPECT_EQ(text_of("SELECT drive_name FROM timeline_files WHERE drive_id = 'drive-1'"), "Studio");
  EXPECT_EQ(text_of("SELECT drive_name FROM timeline_files WHERE drive_id = 'unregistered'"), "(null)");
}

TEST_F(ArchiveWriterTest, OneInsertOnABareConnectionIsAllOrNothing) {
  // Any insert into the roll-up table now fails. The rows for the file, the version and the
  // full-text search must all be absent afterwards, whichever of them had been written by then.
  exec("CREATE TRIGGER refuse_rollups BEFORE INSERT ON timeline_period_rollups "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  auto conn = connect();
  ArchiveFileInfo file{"drive-1", "poster.psd", std::nullopt, std::nullopt};
  ASSERT_FALSE(timeline_archive_insert_version(conn, file, make_version("v1", t0_)).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 0);
  // Inside a caller's transaction, a failed insert takes back only its own rows.
  exec("DROP TRIGGER refuse_rollups");
  exec("CREATE TRIGGER refuse_v2 BEFORE INSERT ON timeline_versions WHEN NEW.version_id = 'v2' "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  ArchiveFileInfo other{"drive-1", "other.psd", std::nullopt, std::nullopt};
  // The callback lets the failure of v2 pass and returns success, so the outer transaction commits
  // with v1 in it. Were the inner insert to undo more than its own work, v1 would be missing
  // below.
  auto done = in_archive_transaction(conn, [&]() -> IoStatus {
    if (auto first = timeline_archive_insert_version(conn, file, make_version("v1", t0_)); !first.ok()) return first;
    // EXPECT is needed here, because ASSERT returns without a value and this lambda returns an
    // IoStatus.
    EXPECT_FALSE(timeline_archive_insert_version(conn, other, make_version("v2", t0_)).ok());
    return {};
  });
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);  // other.psd's row went with v2
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(ArchiveWriterTest, AVersionUpsertedUnderAnotherNameMovesAndLeavesTheOldFileRow) {
  ASSERT_TRUE(upsert(make_version("v1", t0_), "old.psd").ok());
  // The id alone identifies a version, so the same id under a new name is a move and not a second
  // version. Hence two file rows, one of them without versions, but a count of 1.
  ASSERT_TRUE(upsert(make_version("v1", t0_), "new.psd").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 2);
  EXPECT_EQ(text_of("SELECT f.file_name FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id"),
            "new.psd");
  EXPECT_EQ(text_of("SELECT file_name FROM timeline_versions_fts"), "new.psd");
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));
  // Each full-text row shares the rowid of its version row, through every rewrite.
  ASSERT_TRUE(upsert(make_version("v2", t0_), "new.psd").ok());
  // Moving v1 back once v2 exists rewrites it with another row beside it, where a full-text row
  // could end up under the wrong rowid. The join below finds 2 only if both pairs still match in
  // rowid and id.
  ASSERT_TRUE(upsert(make_version("v1", t0_), "old.psd").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions v JOIN timeline_versions_fts f "
                   "ON f.rowid = v.rowid AND f.version_id = v.version_id"),
            2);
}

TEST_F(ArchiveWriterTest, TheMetaUpdateTrimsTagsClearsTheSummaryAndMovesTheCounts) {
  auto v = make_version("v1", t0_);
  v.summary = "A summary";
  ASSERT_TRUE(upsert(v).ok());

  ArchiveMetaChange change;
  // Tags are trimmed and empty ones dropped, so these three become "a" and "b", both in the
  // returned version and in the stored row.
  change.tags = std::vector<std::string>{" a ", "", "b"};
  auto updated = timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "v1", change);
  ASSERT_TRUE(updated.ok()) << updated.error().message;
  // Two layers are checked: the status says whether the database work succeeded, and the optional
  // inside says whether the version was found.
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(text_of("SELECT tags_json FROM timeline_versions"), "[\"a\",\"b\"]");
  EXPECT_EQ(text_of("SELECT tags FROM timeline_versions_fts"), "a b");
  EXPECT_EQ(rollups().at({"hour", "2025-03-09T07"}), std::make_pair(int64_t{1}, int64_t{1}));

  ArchiveMetaChange blank_note;
  blank_note.note = "   ";
  // An empty list clears the tags, where an unset field would keep them. Together with the blank
  // note this leaves no annotation, so the count goes back to 0.
  blank_note.tags = std::vector<std::string>{};
  updated = timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "v1", blank_note);
  ASSERT_TRUE(updated.ok() && updated->has_value());
  EXPECT_EQ(text_of("SELECT note FROM timeline_versions"), "");
  EXPECT_EQ(text_of("SELECT summary FROM timeline_versions"), "(null)");
  EXPECT_EQ(rollups().at({"hour", "2025-03-09T07"}), std::make_pair(int64_t{1}, int64_t{0}));

  // No change asked: the row is rewritten as it is and returned, found by id alone.
  updated = timeline_archive_update_version_meta(state_, "other-drive", "x.psd", "v1", ArchiveMetaChange{});
  ASSERT_TRUE(updated.ok() && updated->has_value());
  EXPECT_EQ((*updated)->id, "v1");
  EXPECT_EQ((*updated)->timestamp_ms, static_cast<uint64_t>(t0_));
  EXPECT_EQ((*updated)->size_bytes, 42u);
  EXPECT_EQ((*updated)->reason, "saved");
  EXPECT_EQ(text_of("SELECT file_name FROM timeline_versions_fts"), "poster.psd");

  // An unknown id is no error: the call succeeds and returns an empty optional.
  auto missing = timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "nope", change);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ArchiveWriterTest, AMistypedColumnFailsTheMetaReadInsteadOfGuessing) {
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  // SQLite keeps a blob as a blob even in a text column, so the reader meets a type it does not
  // expect.
  exec("UPDATE timeline_versions SET reason = x'00ff'");
  ArchiveMetaChange change;
  change.pinned = true;
  auto updated = timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "v1", change);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error().kind, IoErrorKind::other);
  // The pin was asked for in the same call, so a 0 here shows that the failed read kept the change
  // from being stored.
  EXPECT_EQ(scalar("SELECT pinned FROM timeline_versions"), 0);
}

TEST_F(ArchiveWriterTest, TheVersionSelectReadsBackWhatTheUpsertWrote) {
  // Nearly every field gets a value of its own, so that two columns swapped in the select or in
  // the reader would show up in the comparison.
  auto v = make_version("v1", t0_);
  v.thumb_rel = "History/local/d/f/v1.thumb.png";
  v.note = "note";
  v.tags = {"a", "b"};
  v.cloud_version_id = std::string("cloud-9");
  v.pinned = true;
  v.summary = std::string("sum");
  v.is_milestone = true;
  v.milestone_title = std::string("M");
  v.risk_detail = "risky";
  v.source = std::string("local");
  v.storage_pool_id = std::string("pool-1");
  v.branch_id = std::string("main");
  v.saved_at_ms = static_cast<uint64_t>(t0_) - 90'000;
  ASSERT_TRUE(history::set_stable_file_id(root_.path(), "drive-1", "poster.psd", "stable-1").ok());
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(text_of("SELECT materialization FROM timeline_versions"), "local_and_cloud");
  auto conn = connect();
  // The shared select stops before any WHERE and names the version table v, so each caller appends
  // its own condition or order.
  auto stmt = SqliteStatement::prepare(conn.handle(), std::string(kArchiveVersionSelect) + " WHERE v.version_id = ?1");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  stmt->bind_text(1, "v1");
  ASSERT_TRUE(*stmt->step());
  // The rows are compared as a whole, so a column added to ArchiveVersionRow and filled by the
  // reader also needs its expected value here.
  ArchiveVersionRow expected;
  expected.version_id = "v1";
  expected.drive_id = "drive-1";
  expected.file_name = "poster.psd";
  expected.ts_ms = t0_;
  expected.size_bytes = 42;
  expected.thumb_rel = v.thumb_rel;
  expected.snapshot_rel = v.snapshot_rel;
  expected.reason = "saved";
  expected.reason_label = "Saved";
  expected.note = "note";
  expected.tags_json = "[\"a\",\"b\"]";
  expected.cloud_version_id = "cloud-9";
  expected.pinned = true;
  expected.summary = "sum";
  expected.is_milestone = true;
  expected.milestone_title = "M";
  expected.risk_detail = "risky";
  expected.source = "local";
  expected.storage_pool_id = "pool-1";
  expected.branch_id = "main";
  expected.stable_file_id = "stable-1";
  expected.saved_ms = t0_ - 90'000;
  EXPECT_EQ(read_archive_version_row(*stmt), expected);
}

// An archive an older program made has no column for the time a file was saved: the
// open adds it, the rows already there read without a time (the pages then show their
// capture time), and new rows carry theirs.
TEST_F(ArchiveWriterTest, AnOlderArchiveGainsTheSaveTimeColumnAndItsRowsReadWithoutOne) {
  ASSERT_TRUE(upsert(make_version("old", t0_)).ok());
  {
    // The table as an older program made it, by a plain connection (the archive's own
    // open adds the column).
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db), SQLITE_OK);
    // The index is dropped first because SQLite refuses to drop a column that an index still uses.
    EXPECT_EQ(sqlite3_exec(db,
                           "DROP INDEX idx_timeline_versions_shown; ALTER TABLE timeline_versions DROP COLUMN saved_ms",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  auto v = make_version("new", t0_ + 1000);
  v.saved_at_ms = static_cast<uint64_t>(t0_) - 5000;
  // This upsert opens the archive, which is when the missing column is added; the version could
  // not be stored with its saved time otherwise.
  ASSERT_TRUE(upsert(v).ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('timeline_versions') WHERE name = 'saved_ms'"), 1);
  EXPECT_EQ(text_of("SELECT saved_ms FROM timeline_versions WHERE version_id = 'old'"), "(null)");
  EXPECT_EQ(scalar("SELECT saved_ms FROM timeline_versions WHERE version_id = 'new'"), t0_ - 5000);
  auto conn = connect();
  // Ordering by recorded time puts "old" first, at t0_ against t0_ + 1000, although the saved time
  // of "new" lies before both.
  auto stmt = SqliteStatement::prepare(conn.handle(), std::string(kArchiveVersionSelect) + " ORDER BY v.ts_ms");
  ASSERT_TRUE(stmt.ok()) << stmt.error().message;
  ASSERT_TRUE(*stmt->step());
  // The NULL in the column reads as 0, which stands for no saved time.
  EXPECT_EQ(read_archive_version_row(*stmt).saved_ms, 0);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(read_archive_version_row(*stmt).saved_ms, t0_ - 5000);
}

TEST_F(ArchiveWriterTest, MilestonesAndPoolsChangeTheirColumnsOnly) {
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  // The title is trimmed before it is stored, and the flag is set along with it.
  auto set = timeline_archive_set_milestone(state_, "drive-1", "poster.psd", "v1", std::string("  Final  "));
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(*set);
  EXPECT_EQ(text_of("SELECT milestone_title FROM timeline_versions"), "Final");
  EXPECT_EQ(scalar("SELECT is_milestone FROM timeline_versions"), 1);
  // Unlike the meta update, this writer also matches the file: the right id under the wrong file
  // name changes nothing and reports false.
  auto other_file = timeline_archive_set_milestone(state_, "drive-1", "else.psd", "v1", std::string("X"));
  ASSERT_TRUE(other_file.ok());
  EXPECT_FALSE(*other_file);
  // A blank title takes the milestone away. That is a change to a row, so the call still reports
  // true, and the title and the flag are cleared together.
  auto cleared = timeline_archive_set_milestone(state_, "drive-1", "poster.psd", "v1", std::string(" "));
  ASSERT_TRUE(cleared.ok() && *cleared);
  EXPECT_EQ(text_of("SELECT milestone_title FROM timeline_versions"), "(null)");
  EXPECT_EQ(scalar("SELECT is_milestone FROM timeline_versions"), 0);
  // A milestone is no annotation.
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));

  ASSERT_TRUE(timeline_archive_set_storage_pool(state_, "v1", std::string("pool-2")).ok());
  EXPECT_EQ(text_of("SELECT storage_pool_id FROM timeline_versions"), "pool-2");
  // An id without a row still counts as success, so a caller cannot tell from the status whether a
  // version was changed.
  ASSERT_TRUE(timeline_archive_set_storage_pool(state_, "absent", std::string("pool-2")).ok());
  // Passing no pool writes NULL over "pool-2".
  ASSERT_TRUE(timeline_archive_set_storage_pool(state_, "v1", std::nullopt).ok());
  EXPECT_EQ(text_of("SELECT storage_pool_id FROM timeline_versions"), "(null)");
}

TEST_F(ArchiveWriterTest, RemovingAFileCountsItsVersionsAndDropsItsRow) {
  for (const char* id : {"v1", "v2", "v3"}) ASSERT_TRUE(upsert(make_version(id, t0_)).ok());
  ASSERT_TRUE(upsert(make_version("w1", t0_), "other.psd").ok());
  // The result is the number of versions removed, here 3. The file row, the full-text rows and the
  // counts go with them, while w1 in the other file keeps its own.
  auto removed = timeline_archive_remove_file(state_, "drive-1", "poster.psd");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 1);
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));
  auto none = timeline_archive_remove_file(state_, "drive-1", "poster.psd");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

// Fault injection: a trigger that raises in the middle of a writer.
TEST_F(ArchiveWriterTest, AFailureBetweenStatementsLeavesNothingHalfWritten) {
  exec("CREATE TRIGGER refuse_rollups BEFORE INSERT ON timeline_period_rollups "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  auto failed = upsert(make_version("v1", t0_));
  ASSERT_FALSE(failed.ok());
  // The text raised by the trigger must reach the caller, which also proves that the upsert failed
  // for the intended reason.
  EXPECT_NE(failed.error().message.find("injected fault"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 0);

  // The error did not poison the lock; once the fault is gone the version is new again.
  exec("DROP TRIGGER refuse_rollups");
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(ArchiveWriterTest, AFailedMoveOfAKnownVersionKeepsItsOldRowsAndCounts) {
  auto v = make_version("v1", t0_);
  ASSERT_TRUE(upsert(v).ok());
  // Taken before the trigger exists, as the state that the failed write has to leave untouched.
  const auto before = rollups();
  exec("CREATE TRIGGER refuse_rollups BEFORE INSERT ON timeline_period_rollups "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  // Moving to 2020 needs roll-up rows that do not exist yet, so the trigger is sure to fire. The
  // version row, the full-text row and the 2025 counts must all come back.
  v.timestamp_ms = static_cast<uint64_t>(utc_ms(2020, 1, 1));
  v.note = "moved";
  ASSERT_FALSE(upsert(v).ok());
  EXPECT_EQ(scalar("SELECT ts_ms FROM timeline_versions"), t0_);
  EXPECT_EQ(text_of("SELECT note FROM timeline_versions_fts"), "");
  EXPECT_EQ(rollups(), before);
}

TEST_F(ArchiveWriterTest, AFailedFileRemovalRemovesNothing) {
  for (const char* id : {"v1", "v2", "v3"}) ASSERT_TRUE(upsert(make_version(id, t0_)).ok());
  // The fault strikes one version out of three, so some of the others may already be deleted when
  // it is raised; the whole removal has to be undone, not just the step that failed.
  exec("CREATE TRIGGER refuse_v2 BEFORE DELETE ON timeline_versions WHEN OLD.version_id = 'v2' "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  const auto before = rollups();
  ASSERT_FALSE(timeline_archive_remove_file(state_, "drive-1", "poster.psd").ok());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_versions_fts"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_files"), 1);
  EXPECT_EQ(rollups(), before);
}

TEST_F(ArchiveWriterTest, AFailedMetaUpdateKeepsTheRow) {
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  // The periods of v1 already have their rows, so this relies on the writer sending an INSERT even
  // when it only changes the count of an existing period. If it used a plain UPDATE there, the
  // trigger would stay silent and the call would succeed.
  exec("CREATE TRIGGER refuse_rollups BEFORE INSERT ON timeline_period_rollups "
       "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  ArchiveMetaChange change;
  change.pinned = true;
  change.note = "pinned now";
  ASSERT_FALSE(timeline_archive_update_version_meta(state_, "drive-1", "poster.psd", "v1", change).ok());
  EXPECT_EQ(scalar("SELECT pinned FROM timeline_versions"), 0);
  EXPECT_EQ(text_of("SELECT note FROM timeline_versions_fts"), "");
  EXPECT_EQ(rollups().at({"year", "2025"}), std::make_pair(int64_t{1}, int64_t{0}));
}

TEST_F(ArchiveWriterTest, OnlyARealFaultPoisonsTheLock) {
  ASSERT_TRUE(upsert(make_version("v1", t0_)).ok());
  try {
    // The session is destroyed while the exception passes through this block, and that is what
    // poisons the lock. An error handed back as a result does not, as the retry after an injected
    // fault shows.
    auto session = open_archive_session(state_);
    ASSERT_TRUE(session.ok());
    throw std::runtime_error("fault while holding the archive");
  } catch (const std::runtime_error&) {
  }
  auto after = upsert(make_version("v2", t0_));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, "timeline_archive lock poisoned");
  // A second kind of writer is tried as well, because the poison belongs to the shared state and
  // not to the call that met it.
  auto removal = timeline_archive_remove_file(state_, "drive-1", "poster.psd");
  ASSERT_FALSE(removal.ok());
  EXPECT_EQ(removal.error().message, "timeline_archive lock poisoned");
  EXPECT_EQ(io_error_code(removal.error()), "io_error");
}

}  // namespace
}  // namespace kelvo::testing
