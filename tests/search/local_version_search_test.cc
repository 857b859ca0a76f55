// The search over every local version on real history documents in the history root
// and a secondary pool, and on a real timeline archive: which path answers, the rows
// of the scan, their order, the repeated versions of two pools and the scan's bounds.
#include "search/local_version_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_query_fixture.h"
#include "archive/archive_version_queries.h"
#include "archive/archive_writers.h"
#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_paths.h"
#include "history/location/stable_file_ids.h"
#include "history/records/history_command_records.h"
#include "history/records/local_history_document.h"
#include "support/storage_pool_setup.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;
using search::VersionSearchRows;

// A monotonic clock that moves one second at every reading.
class SecondPerReadingClock final : public Clock {
 public:
  // The counter is raised before use, so the first reading is 1 s and two readings in a row are
  // exactly one second apart. Elapsed time in a test is then a count of clock readings, not real
  // time.
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(++readings_));
  }
  // Returns at once and leaves the counter alone, so a sleep costs no test time and does not shift
  // the readings.
  void sleep_for(std::chrono::milliseconds) const override {}

 private:
  // Mutable because steady_now() is const, and atomic so that readings from several threads would
  // still get distinct values.
  mutable std::atomic<int64_t> readings_{0};
};

// Fixture for both search paths. Documents written with put_search_doc() exist on disk alone and
// versions given to archive_one() or archive_versions() go to the archive, so the ids in a result
// tell which path answered.
class LocalVersionSearchTest : public ArchiveQueryTest {
 protected:
  // The scan walks the "local" folder of a history root, so it is made up front; the test of a
  // missing folder removes it again.
  LocalVersionSearchTest() { fs::create_directories(history_root(root_.path()) / "local"); }

  // Writes `doc` as its file's history document under the history folder `root`.
  void put_search_doc(const LocalHistory& doc, const fs::path& root) {
    // The path depends on the drive id and file name, so the same pair under two roots gives the
    // same relative path in both. The two-pool test relies on this.
    auto path = history::history_rel_to_abs(root, history::local_history_rel_path(doc.drive_id, doc.file_name));
    // A failed ASSERT leaves this helper but not the calling test, which goes on without the
    // document and has the failure recorded.
    ASSERT_TRUE(path.ok());
    put(*path, kit::to_json_pretty(doc));
  }
  void put_search_doc(const LocalHistory& doc) { put_search_doc(doc, history_root(root_.path())); }

  // Keeps the versions in the order given. That order matters to the scan, which takes versions in
  // document order until its limit, so a test may list them out of time order on purpose.
  static LocalHistory search_doc(const std::string& drive, const std::string& file,
                                 std::vector<LocalHistoryVersion> versions) {
    LocalHistory doc = history::new_local_history(drive, file);
    doc.versions = std::move(versions);
    return doc;
  }
  static LocalHistoryVersion noted(std::string id, int64_t ts, std::string note = "") {
    LocalHistoryVersion v = archive_version(std::move(id), ts);
    v.note = std::move(note);
    return v;
  }

  // Goes through the entry point that chooses between archive and scan. An error is recorded as a
  // failure before the empty rows are returned, so a test that expects no rows cannot pass because
  // the search failed.
  VersionSearchRows searched(std::string_view query, uint32_t limit = 100) {
    auto rows = search::search_all_local_versions(state_, query, limit);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    return rows.ok() ? *rows : VersionSearchRows{};
  }
  // Calls the scan directly, whatever the archive holds, and parses the query with kArchiveDay0Ms
  // as the present. Words such as "yesterday" therefore mean the same day on every run.
  VersionSearchRows scanned(std::string_view query, uint32_t limit, const search::VersionScanBounds& bounds = {}) {
    auto rows = search::scan_local_versions(state_, search::parse_version_search_query(query, kArchiveDay0Ms), limit,
                                            bounds);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    return rows.ok() ? *rows : VersionSearchRows{};
  }
  // Keeps the order of the rows, so comparing ids also checks the sorting.
  static std::vector<std::string> row_ids(const VersionSearchRows& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.version_id);
    return ids;
  }

  // A second folder outside the main root, used as the secondary pool and as the place that linked
  // folders point to.
  TempFolder pool_root_;
};

TEST_F(LocalVersionSearchTest, TheScanFindsByNoteNameAndDateNewestFirst) {
  put_search_doc(search_doc("drive_1", "poster.psd",
                            {noted("p1", kArchiveDay0Ms, "first sketch"), noted("p2", kArchiveDay0Ms + 3 * kArchiveHourMs),
                             noted("p3", kArchiveDay0Ms + kArchiveDayMs, "Sketch two")}));
  put_search_doc(search_doc("drive_1", "notes.txt", {noted("n1", kArchiveDay0Ms + kArchiveHourMs, "sketch")}));

  // Matching ignores case: "Sketch two" is found too. By time p3 is at +24 h, n1 at +1 h and p1 at
  // 0 h, so rows of the two files are mixed in the result.
  EXPECT_EQ(row_ids(searched("sketch")), (std::vector<std::string>{"p3", "n1", "p1"}));
  EXPECT_EQ(row_ids(searched("poster.PSD")), (std::vector<std::string>{"p3", "p2", "p1"}));
  // p1 at 00:00 and p2 at 03:00 fall on 9 March; p3 is exactly 24 hours after p1 and so already on
  // 10 March. n1 is on the right day but fails the file name term.
  EXPECT_EQ(row_ids(searched("2025-03-09 poster")), (std::vector<std::string>{"p2", "p1"}));
  // The marker asks for a note and "txt" for the file name. p1 and p3 have notes but belong to a
  // psd file, which leaves n1.
  EXPECT_EQ(row_ids(searched("#memo txt")), (std::vector<std::string>{"n1"}));
  EXPECT_TRUE(searched("\"\"").empty()) << "a query of quotation marks alone has no term";
  EXPECT_TRUE(searched("sketch", 0).empty());
  EXPECT_TRUE(searched("  \t ").empty());
}

TEST_F(LocalVersionSearchTest, AScanRowCarriesTheFileAndDriveFacts) {
  DrivesFile drives;
  Drive dav;
  dav.id = "dav_1";
  dav.name = "  Team Photos ";
  dav.type = "WebDAV";
  dav.status = "online";
  dav.server_url = "https://dav.example.test/";
  drives.drives = {dav};
  ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, drives).ok());
  // The stable id is stored apart from the history document, so finding it in the row shows that
  // the scan looks it up by drive and file.
  ASSERT_TRUE(history::set_stable_file_id(root_.path(), "dav_1", "a.psd", "sf_42").ok());

  LocalHistoryVersion v = archive_version("v1", kArchiveDay0Ms);
  // With no snapshot path, the version can match "restorable" below just because its drive is of
  // the WebDAV type, a type written here in mixed case.
  v.snapshot_rel = "";
  v.thumb_rel = "  thumbs/v1.png ";
  v.reason_label = "saved";
  v.risk_detail = "   ";
  v.summary = " Sum ";
  v.branch_id = "take/7";
  // The bare number is not an operation object and is dropped from the row; the object after it is
  // kept.
  v.semantic_operations = history::SemanticOperations{nlohmann::json(1), nlohmann::json{{"opType", "x"}}};
  LocalHistory doc = search_doc("dav_1", "a.psd", {v});
  put_search_doc(doc);

  // Each term needs another source: "pho" starts a word of the drive name, "restorable" comes from
  // the drive type, "sf_42" is the stable id and "작업안" is the label of a "take/" branch.
  auto rows = searched("pho restorable sf_42 작업안");
  ASSERT_EQ(rows.size(), 1u);
  // Comparing the compact JSON fixes the field order and the absent fields as well as the values.
  // Padded texts come out trimmed, the blank snapshot path and risk detail are left out, the label
  // "saved" becomes its Korean wording and the branch type is derived from "take/7".
  EXPECT_EQ(kit::to_json_compact(rows[0]),
            R"({"driveId":"dav_1","driveName":"Team Photos","fileName":"a.psd","versionId":"v1",)"
            R"("timestampMs":1741478400000,"sizeBytes":1000,"thumbRel":"thumbs/v1.png","reason":"saved",)"
            R"("reasonLabel":"파일 저장","stableFileId":"sf_42","branchId":"take/7","branchType":"take",)"
            R"("semanticOperations":[{"opType":"x"}],"summary":"Sum","isMilestone":false,"pinned":false})");
}

TEST_F(LocalVersionSearchTest, NoArchiveVersionAndNoPoolFolderFindNothing) {
  // A missing folder must count as no history and not as an error, so the result is checked for
  // success before it is checked for rows.
  fs::remove_all(history_root(root_.path()) / "local");
  auto rows = search::search_all_local_versions(state_, "anything", 100);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_TRUE(rows->empty());
}

TEST_F(LocalVersionSearchTest, OwnStoragePathsAndFigmaSnapshotsAreNeverSearched) {
  // All three notes contain the query word, so a missing row can be explained by its path alone.
  put_search_doc(search_doc("drive_1", ".kelvo/index.json", {noted("own", kArchiveDay0Ms, "hit")}));
  put_search_doc(search_doc("drive_1", "design/figma/frame.json", {noted("fig", kArchiveDay0Ms, "hit")}));
  put_search_doc(search_doc("drive_1", "real.psd", {noted("real", kArchiveDay0Ms, "hit")}));
  EXPECT_EQ(row_ids(searched("hit")), (std::vector<std::string>{"real"}));
}

TEST_F(LocalVersionSearchTest, BrokenDocumentsAndLinkedFoldersArePassedOver) {
  put_search_doc(search_doc("drive_1", "good.psd", {noted("g", kArchiveDay0Ms, "hit")}));
  const fs::path local = history_root(root_.path()) / "local";
  // The scan expects a drive folder, then a file folder, then history.json. This document sits at
  // the right depth but does not parse, and it must not stop the scan from reaching good.psd.
  put(local / "drive_1" / "broken" / "history.json", "{not json");
  // A linked file folder and a linked drive folder, each pointing at a real history.
  fs::create_directories(pool_root_.path() / "elsewhere");
  // The linked document is valid and its note matches, so the row "l" would appear if the scan
  // followed the link.
  put(pool_root_.path() / "elsewhere" / "history.json",
      kit::to_json_pretty(search_doc("drive_1", "linked.psd", {noted("l", kArchiveDay0Ms, "hit")})));
  fs::create_directory_symlink(pool_root_.path() / "elsewhere", local / "drive_1" / "linked");
  // Following this link would lead to good.psd a second time under another drive folder.
  fs::create_directory_symlink(local / "drive_1", local / "drive_link");
  put(local / "a_file", "x");
  EXPECT_EQ(row_ids(searched("hit")), (std::vector<std::string>{"g"}));
}

TEST_F(LocalVersionSearchTest, OnePoolStopsAtTheLimitInScanOrderAndKeepsEqualTimesInOrder) {
  // The document order is not the time order: the hours are 0, 24, 1 and 1. With a limit of 2 the
  // scan stops after "old" and "new" and never reaches the ties, although both are newer than
  // "old".
  put_search_doc(search_doc("drive_1", "a.psd",
                            {noted("old", kArchiveDay0Ms, "hit"), noted("new", kArchiveDay0Ms + kArchiveDayMs, "hit"),
                             noted("tie_a", kArchiveDay0Ms + kArchiveHourMs, "hit"),
                             noted("tie_b", kArchiveDay0Ms + kArchiveHourMs, "hit")}));
  EXPECT_EQ(row_ids(scanned("hit", 2)), (std::vector<std::string>{"new", "old"}))
      << "the first two found, then sorted: not the two newest overall";
  // tie_a and tie_b share one timestamp, so their order here needs a sort that keeps equal rows in
  // the order they were found.
  EXPECT_EQ(row_ids(scanned("hit", 10)), (std::vector<std::string>{"new", "tie_a", "tie_b", "old"}));
}

TEST_F(LocalVersionSearchTest, TwoPoolsListARepeatedVersionOnceAndTakeTheNewestAcrossPools) {
  save_one_secondary_pool(root_.path(), pool_root_.path());
  fs::create_directories(pool_root_.path() / "local");
  LocalHistoryVersion early = noted("same", kArchiveDay0Ms, "hit");
  LocalHistoryVersion later = noted("same", kArchiveDay0Ms + kArchiveHourMs, "hit");
  // The differing note shows which of the two copies of "same" was kept.
  later.note = "hit in pool";
  put_search_doc(search_doc("drive_1", "a.psd", {early, noted("a_only", kArchiveDay0Ms + 5, "hit")}));
  put_search_doc(search_doc("drive_1", "a.psd", {later, noted("b_only", kArchiveDay0Ms + 10 * kArchiveDayMs, "hit")}),
                 pool_root_.path());

  auto rows = scanned("hit", 100);
  // The times after day 0 are 10 days, 1 hour and 5 ms. Had the earlier copy of "same" been kept,
  // at 0 ms, it would come last, after a_only.
  EXPECT_EQ(row_ids(rows), (std::vector<std::string>{"b_only", "same", "a_only"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].note, "hit in pool") << "the newer copy replaces the earlier one";
  // Several pools do not stop at the limit: the newest match of all pools is kept.
  EXPECT_EQ(row_ids(scanned("hit", 1)), (std::vector<std::string>{"b_only"}));
}

TEST_F(LocalVersionSearchTest, TheBudgetEndsTheScanWithTheRowsFoundSoFar) {
  put_search_doc(search_doc("drive_1", "a.psd",
                            {noted("v1", kArchiveDay0Ms + 1, "hit"), noted("v2", kArchiveDay0Ms + 2, "hit"),
                             noted("v3", kArchiveDay0Ms + 3, "hit")}));
  // Replaces the clock of the shared services, so the budget is measured with counted readings.
  // Adding or removing a clock reading in the scan changes the results expected below.
  state_.services->clock = std::make_shared<SecondPerReadingClock>();
  // Readings: start 1 s, drive folder 2 s, file folder 3 s, then one per version (4 s,
  // 5 s, ...): the elapsed time is the reading minus one second, and exactly the budget
  // still counts as within it.
  struct Case {
    int budget_s;
    std::vector<std::string> ids;
  };
  // With a budget of 0 the scan ends at the drive folder (1 s elapsed), with 1 at the file folder
  // (2 s). With 3, v1 is taken at 3 s and v2 at 4 s is too late. The clock runs on from case to
  // case, which does no harm because the scan uses the difference from its own first reading.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {}}, {3, {"v1"}}, {4, {"v2", "v1"}}, {38, {"v3", "v2", "v1"}}}) {
    search::VersionScanBounds bounds;
    bounds.budget = std::chrono::seconds(c.budget_s);
    EXPECT_EQ(row_ids(scanned("hit", 100, bounds)), c.ids) << c.budget_s;
  }
}

TEST_F(LocalVersionSearchTest, TheFolderCapCountsFileFoldersAcrossPools) {
  for (int i = 0; i < 5; ++i) {
    put_search_doc(search_doc("drive_1", "f" + std::to_string(i) + ".psd",
                              {noted("v" + std::to_string(i), kArchiveDay0Ms + i, "hit")}));
  }
  search::VersionScanBounds bounds;
  bounds.max_file_folders = 3;
  // One matching version per folder makes the row count equal to the folders read. The test checks
  // the count and not the ids, since directory order is not fixed.
  EXPECT_EQ(scanned("hit", 100, bounds).size(), 3u);
  bounds.max_file_folders = 12000;
  EXPECT_EQ(scanned("hit", 100, bounds).size(), 5u);
}

TEST_F(LocalVersionSearchTest, TheArchiveAnswersWheneverItHoldsAVersion) {
  put_search_doc(search_doc("drive_1", "scan.psd", {noted("on_disk", kArchiveDay0Ms, "hit")}));
  EXPECT_EQ(row_ids(searched("hit")), (std::vector<std::string>{"on_disk"})) << "an empty archive: the scan";

  // This version is in the archive and not on disk, while "on_disk" is the reverse. From here on
  // the archive is not empty, so its answer stands even when it has no rows.
  archive_one("drive_1", "other.psd", noted("archived", kArchiveDay0Ms + kArchiveHourMs, "elsewhere"));
  EXPECT_TRUE(searched("hit").empty()) << "the archive holds versions and none matches: no scan";
  EXPECT_EQ(row_ids(searched("elsewhere")), (std::vector<std::string>{"archived"}));
  EXPECT_EQ(row_ids(searched("\"\"")), (std::vector<std::string>{"archived"}))
      << "quotation marks alone are an empty filter there";
  // on_disk also has a note and the right date, so its absence shows that the archive's rows are
  // not merged with those of a scan.
  EXPECT_EQ(row_ids(searched("2025-03-09 #memo")), (std::vector<std::string>{"archived"}));
  EXPECT_TRUE(searched("2025-03-10").empty());
}

TEST_F(LocalVersionSearchTest, AFailingArchiveFallsBackToTheScan) {
  put_search_doc(search_doc("drive_1", "scan.psd", {noted("on_disk", kArchiveDay0Ms, "hit")}));
  // The archived version would match as well. Its absence from the result shows that the rows came
  // from the scan and not from a working archive.
  archive_one("drive_1", "other.psd", noted("archived", kArchiveDay0Ms, "hit"));
  // A lock of the archive that a thread died holding.
  auto lock = std::make_shared<archive::ArchiveLock>();
  lock->mark_poisoned();
  state_.services->provide(lock);
  EXPECT_EQ(row_ids(searched("hit")), (std::vector<std::string>{"on_disk"}));
}

TEST_F(LocalVersionSearchTest, TheArchiveAndTheScanFindTheSameVersions) {
  // The same versions on disk and in the archive.
  const auto files = [] {
    LocalHistoryVersion sent = noted("p1", kArchiveDay0Ms, "Logo colours");
    sent.milestone_title = "Sent to printer";
    LocalHistoryVersion tagged = noted("p2", kArchiveDay0Ms + kArchiveHourMs);
    tagged.tags = {"final"};
    LocalHistoryVersion proof = noted("n1", kArchiveDay0Ms + 2 * kArchiveHourMs, "printer proof");
    LocalHistoryVersion titled = noted("n2", kArchiveDay0Ms + 3 * kArchiveHourMs);
    titled.milestone_title = "Final draft";
    return std::vector<LocalHistory>{search_doc("drive_1", "work/poster.psd", {sent, tagged}),
                                     search_doc("drive_1", "notes.txt", {proof, titled})};
  }();
  for (const LocalHistory& doc : files) {
    put_search_doc(doc);
    archive_versions(doc.drive_id, doc.file_name, std::vector<LocalHistoryVersion>(doc.versions));
  }
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"logo", {"p1"}},                   // a word of a note
      {"final", {"n2", "p2"}},            // a tag, and a word of a milestone title
      {"Sent to printer", {"p1"}},        // a milestone title
      {"printer", {"n1", "p1"}},          // a note word and a milestone-title word
      {"sent logo", {"p1"}},              // one term in the title, one in the note
      {"poster", {"p2", "p1"}},           // a part of the file name
      {"nowhere", {}},                    // in no text
  };
  // A plan may change how the matches are fetched but not which rows come back or in what order.
  // Each plan is forced in turn, because the automatic choice alone might leave some of them
  // unused on so small an archive.
  const archive::TextMatchPlan plans[] = {archive::TextMatchPlan::automatic, archive::TextMatchPlan::fetch_matches,
                                          archive::TextMatchPlan::walk_with_hit_set,
                                          archive::TextMatchPlan::walk_probing};
  for (const Case& c : cases) {
    EXPECT_EQ(row_ids(scanned(c.query, 100)), c.expected) << "the scan, \"" << c.query << "\"";
    // Asks the archive directly. Going through searched() could hide an archive error behind the
    // fallback to the scan.
    auto archived = search::timeline_archive_search_versions_for_query(state_, c.query, 100, kArchiveDay0Ms);
    ASSERT_TRUE(archived.ok()) << archived.error().message;
    EXPECT_EQ(row_ids(*archived), c.expected) << "the archive, \"" << c.query << "\"";
    const archive::ArchiveCatalogQueryParams params = search::version_search_archive_params(c.query, 100, kArchiveDay0Ms);
    for (archive::TextMatchPlan plan : plans) {
      auto rows = archive::timeline_archive_query_versions(state_, params, 100, 0, plan);
      ASSERT_TRUE(rows.ok()) << rows.error().message;
      EXPECT_EQ(row_ids(*rows), c.expected) << "plan " << static_cast<int>(plan) << ", \"" << c.query << "\"";
    }
  }
}

TEST_F(LocalVersionSearchTest, DateWordsMatchTheSavedTimeThePageShows) {
  // Three files first recorded this morning (2025-03-09, a Sunday); two were saved long
  // before, as the page shows them: yesterday and on the Saturday of last week.
  const auto recorded_today = [](std::string id, int64_t saved_ms, int64_t hour) {
    LocalHistoryVersion v = archive_version(std::move(id), kArchiveDay0Ms + hour * kArchiveHourMs);
    v.saved_at_ms = static_cast<uint64_t>(saved_ms);
    return v;
  };
  // In UTC the saved times are 8 March 15:00, 1 March 12:00 and 9 March 03:00. Matching by the
  // timestamp instead would put all three files under today.
  const std::vector<LocalHistory> files = {
      search_doc("drive_1", "yesterday.psd", {recorded_today("y1", kArchiveDay0Ms - 9 * kArchiveHourMs, 1)}),
      search_doc("drive_1", "lastweek.psd", {recorded_today("w1", kArchiveDay0Ms - 8 * kArchiveDayMs + 12 * kArchiveHourMs, 2)}),
      search_doc("drive_1", "today.psd", {recorded_today("t1", kArchiveDay0Ms + 3 * kArchiveHourMs, 3)}),
  };
  for (const LocalHistory& doc : files) {
    put_search_doc(doc);
    archive_versions(doc.drive_id, doc.file_name, std::vector<LocalHistoryVersion>(doc.versions));
  }
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // The cases imply weeks that start on Monday: 9 March is a Sunday, so last week runs from 24
  // February to 2 March and holds w1 but not y1. For "2025-03" the order t1, w1, y1 follows the
  // recorded hours 3, 2, 1 and not the saved times, by which y1 would precede w1.
  const std::vector<Case> cases = {
      {"어제", {"y1"}},       {"yesterday", {"y1"}}, {"지난주", {"w1"}},
      {"lastweek", {"w1"}},   {"오늘", {"t1"}},      {"2025-03-08", {"y1"}},
      {"2025-03", {"t1", "w1", "y1"}}, {"2025-02", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(row_ids(scanned(c.query, 100)), c.expected) << "the scan, \"" << c.query << "\"";
    const archive::ArchiveCatalogQueryParams params = search::version_search_archive_params(c.query, 100, kArchiveDay0Ms);
    auto rows = archive::timeline_archive_query_versions(state_, params, 100, 0, archive::TextMatchPlan::automatic);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(row_ids(*rows), c.expected) << "the archive, \"" << c.query << "\"";
  }
}

TEST_F(LocalVersionSearchTest, MilestoneTitlesStayFoundThroughEditsAndAnArchiveMadeBeforeTheirIndex) {
  LocalHistoryVersion sent = noted("p1", kArchiveDay0Ms);
  sent.milestone_title = "Sent to printer";
  archive_versions("drive_1", "poster.psd", {sent, noted("p2", kArchiveDay0Ms + kArchiveHourMs)});
  // Queries the archive without the fallback, so a broken title index shows up as a failure or a
  // missing row.
  const auto archive_ids = [&](std::string_view query) {
    auto rows = search::timeline_archive_search_versions_for_query(state_, query, 100, kArchiveDay0Ms);
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message);
    return rows.ok() ? row_ids(*rows) : std::vector<std::string>{};
  };
  // One title is added to a version that had none and one is cleared, so the index has to follow
  // both kinds of edit.
  ASSERT_TRUE(archive::timeline_archive_set_milestone(state_, "drive_1", "poster.psd", "p2", "Approved cover").ok());
  ASSERT_TRUE(archive::timeline_archive_set_milestone(state_, "drive_1", "poster.psd", "p1", std::nullopt).ok());
  EXPECT_EQ(archive_ids("approved"), (std::vector<std::string>{"p2"}));
  EXPECT_TRUE(archive_ids("printer").empty()) << "a cleared title is found no more";

  // The archive as it was before the milestone-title index: none of its objects.
  exec("DROP TRIGGER timeline_milestone_title_words_insert; DROP TRIGGER timeline_milestone_title_words_delete; "
       "DROP TRIGGER timeline_milestone_title_words_update; DROP TABLE timeline_milestone_title_words;");
  // One table and three triggers make 4. They were dropped just above, so the count also proves
  // that they are created again when missing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = "
                   "'timeline_milestone_title_words') OR (type = 'trigger' AND name LIKE "
                   "'timeline_milestone_title_words_%')"),
            4)
      << "opening the archive made the table and its three triggers";
  // Both versions have a row again, including p1, whose title was cleared. The titles already
  // stored were indexed anew, which is why "cover" is found without another edit.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM timeline_milestone_title_words"), 2);
  EXPECT_EQ(archive_ids("cover"), (std::vector<std::string>{"p2"}));
  // `sent` still carries its title, since clearing it changed the archive and not this object. p1
  // already exists there, so the new title arrives through the update of a stored row.
  archive_one("drive_1", "poster.psd", sent);
  EXPECT_EQ(archive_ids("printer"), (std::vector<std::string>{"p1"})) << "a re-archived version: the upsert";
}

}  // namespace
}  // namespace kelvo::testing
