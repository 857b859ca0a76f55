// The week report over generated history trees on disk: the counted window, every
// counter, the highlights and the most active files, skipped documents, and the
// 45-second cache.
#include "desktop_shell/weekly_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop_shell/shell_history_tree.h"
#include "history/records/local_history_document.h"
#include "support/temp_folder.h"

namespace kelvo::desktop_shell {
namespace {

using testing::shell_test_version;
using testing::write_shell_history_document;

// Wednesday 2025-01-15T12:00:00Z.
constexpr uint64_t kNow = 1736942400000;
// Wednesday 8 January 2025, 12:00 UTC. The window includes this instant and excludes kNow, as the
// versions placed on both edges below show.
constexpr uint64_t kStart = kNow - kWeekMs;

std::string chars(size_t n) { return std::string(n, 'r'); }

// The zone is UTC so that the expected week ids do not depend on the machine. The cache is cleared
// around each test because it could otherwise hand over a report from another test's folder.
class WeeklyDigestTree : public ::testing::Test {
 protected:
  void SetUp() override { weekly_digest_cache_clear(); }
  void TearDown() override { weekly_digest_cache_clear(); }

  testing::ScopedTimeZone zone_{"UTC"};
  testing::TempFolder root_;
};

TEST_F(WeeklyDigestTree, ReportCountsTheWindowOfEveryDocument) {
  // Drive A: a Windows path as file name, counted as poster.psd.
  history::LocalHistory poster = history::new_local_history("drive_a", "C:\\work\\poster.psd");
  poster.versions.push_back(shell_test_version("p0", kStart - 1, "auto_saved", 7));  // before the window
  poster.versions.push_back(shell_test_version("p1", kStart, "auto_saved", 100));    // first counted instant
  // The detail has blanks around 65 letters. They are trimmed first, then the text is cut to 64
  // letters and an ellipsis, as risk_cut expects.
  auto risk = shell_test_version("p2", kStart + 2000, "risk_checkpoint", 10);
  risk.risk_detail = "  " + chars(65) + " ";
  poster.versions.push_back(risk);
  // The blanks around the reason do not keep it from counting as a risk checkpoint. Its detail has
  // exactly 64 letters and stays whole, so the pair marks both sides of the limit.
  auto risk_same_time = shell_test_version("p3", kStart + 2000, " risk_checkpoint ", 10);
  risk_same_time.risk_detail = chars(64);
  poster.versions.push_back(risk_same_time);
  // One version can count twice: this one adds to the milestones and, through its note, to the
  // notes.
  auto milestone = shell_test_version("p4", kStart + 5000, "saved", 1);
  milestone.is_milestone = true;
  milestone.milestone_title = "  Final  ";
  milestone.note = "a note under a milestone";
  poster.versions.push_back(milestone);
  // Its size of 999 would stand out in the byte total, and it would raise the manual backups to 2.
  poster.versions.push_back(shell_test_version("p5", kNow, "manual_backup", 999));  // the end: not counted
  write_shell_history_document(root_.path(), "drive_a", "poster_psd", poster);

  // Drive B: the same display name in another drive shares the count.
  history::LocalHistory poster_b = history::new_local_history("drive_b", "poster.psd");
  auto manual = shell_test_version("b1", kStart + 3000, "manual_backup", 20);
  // The blank tag is ignored, so this version adds 1 to the tag count.
  manual.tags = {"  ", " final "};
  poster_b.versions.push_back(manual);
  // An error save counts as a version and in the bytes, but not among the risk events.
  poster_b.versions.push_back(shell_test_version("b2", kStart + 4000, "work_error_saved", 30));
  poster_b.versions.push_back(shell_test_version("b3", kStart + 4500, "conflict_saved", 40));
  write_shell_history_document(root_.path(), "drive_b", "poster_psd", poster_b);

  // A blank file name is counted under its folder's name.
  history::LocalHistory blank = history::new_local_history("drive_b", "   ");
  auto noted = shell_test_version("n1", kStart + 6000, "saved", 5);
  noted.note = "  " + std::string(50, 'n') + "  ";
  blank.versions.push_back(noted);
  blank.versions.push_back(shell_test_version("n2", kStart + 7000, "network_error_saved", 6));
  write_shell_history_document(root_.path(), "drive_b", "sketch_folder", blank);

  // What cannot be read is passed over.
  testing::put(*resolve_data_path(root_.path(), "History/local/drive_b/broken/history.json"), "{not json");
  testing::put(*resolve_data_path(root_.path(), "History/local/stray_file"), "x");

  const WeeklyDigest digest = weekly_digest_compute(root_.path(), kNow);

  WeeklyDigest expected;
  expected.week_id = "2025-W03";
  expected.window_start_ms = kStart;
  expected.window_end_ms = kNow;
  // Stays 0 although three documents were read: this function does not supply the number.
  expected.protected_file_count = 0;
  // Four from drive A's poster, three from drive B's and two from the blank-named file.
  expected.versions_added = 9;  // p1-p4, b1-b3, n1, n2
  expected.risk_events = 4;     // p2, p3, b3, n2
  expected.risk_checkpoint = 2;
  expected.conflict_saved = 1;
  expected.network_error_saved = 1;
  expected.milestones_added = 1;
  expected.notes_added = 2;  // the milestone's note and n1
  expected.tags_added = 1;
  expected.manual_backups = 1;
  expected.auto_saved_count = 1;
  expected.bytes_added_approx = 100 + 10 + 10 + 1 + 20 + 30 + 40 + 5 + 6;
  const WeeklyDigestHighlight network{"network", "sketch_folder", std::nullopt, kStart + 7000};
  const WeeklyDigestHighlight conflict{"conflict", "poster.psd", std::nullopt, kStart + 4500};
  const WeeklyDigestHighlight risk_cut{"risk", "poster.psd", chars(64) + "…", kStart + 2000};
  const WeeklyDigestHighlight risk_whole{"risk", "poster.psd", chars(64), kStart + 2000};
  // After trimming, the note has 50 letters and is cut to 48 and an ellipsis, a shorter limit than
  // the 64 of a risk detail.
  const WeeklyDigestHighlight note{"note", "sketch_folder", std::string(47, 'n') + "n…", kStart + 6000};
  const WeeklyDigestHighlight manual_line{"manual", "poster.psd", std::nullopt, kStart + 3000};
  // Newest first. The two at the same instant keep the order of their versions, p2 before p3.
  expected.risk_highlights = {network, conflict, risk_cut, risk_whole};
  // The mixed list takes just the two newest risk lines, then one line for the note or milestone
  // and one for the manual backup. The active files close it, with their version count as detail
  // (4 + 3 = 7 for poster.psd) and the last millisecond of the window as time.
  expected.highlights = {
      network,
      conflict,
      note,  // newer than the milestone
      manual_line,
      {"active_file", "poster.psd", "7", kNow - 1},
      {"active_file", "sketch_folder", "2", kNow - 1},
  };
  expected.top_file_names = {"poster.psd", "sketch_folder"};
  EXPECT_EQ(digest, expected) << weekly_digest_to_json(digest);
}

TEST_F(WeeklyDigestTree, HighlightsAreCappedAndDuplicatesDropped) {
  // Two risk saves of one file at one time give one line in highlights, both in
  // riskHighlights; a file with one version is listed but gets no active_file line.
  history::LocalHistory doc = history::new_local_history("d", "a.psd");
  doc.versions.push_back(shell_test_version("1", kStart + 10, "risk_checkpoint"));
  doc.versions.push_back(shell_test_version("2", kStart + 10, "risk_checkpoint"));
  write_shell_history_document(root_.path(), "d", "a", doc);
  history::LocalHistory single = history::new_local_history("d", "b.psd");
  single.versions.push_back(shell_test_version("3", kStart + 20, "auto_saved"));
  write_shell_history_document(root_.path(), "d", "b", single);

  const WeeklyDigest digest = weekly_digest_compute(root_.path(), kNow);
  ASSERT_EQ(digest.risk_highlights.size(), 2u);
  ASSERT_EQ(digest.highlights.size(), 2u);
  EXPECT_EQ(digest.highlights[0].kind, "risk");
  EXPECT_EQ(digest.highlights[1], (WeeklyDigestHighlight{"active_file", "a.psd", "2", kNow - 1}));
  EXPECT_EQ(digest.top_file_names, (std::vector<std::string>{"a.psd", "b.psd"}));

  std::vector<WeeklyDigestHighlight> list;
  // The nine lines differ in time, so none is dropped as a duplicate: what stops the list is the
  // limit.
  for (uint64_t at = 0; at < 9; ++at) weekly_digest_add_highlight(list, {"note", "f", std::nullopt, at});
  weekly_digest_add_highlight(list, {"note", "f", "other detail", 0});
  EXPECT_EQ(list.size(), kDigestHighlightLimit);
}

TEST_F(WeeklyDigestTree, TheMostActiveFilesAreTheThreeWithMostVersionsTiesInNameOrder) {
  // Files (written in an order that is neither) with their versions of the week; the
  // same name in two drives counts as one file.
  const std::vector<std::pair<std::string, int>> files = {
      {"e.psd", 2}, {"a.psd", 1}, {"c.psd", 3}, {"d.psd", 2}, {"b.psd", 2}, {"f.psd", 4}, {"g.psd", 1}};
  int folder = 0;
  for (const auto& [name, versions] : files) {
    for (int part = 0; part < 2; ++part) {  // the count split over two drives
      history::LocalHistory doc = history::new_local_history("drive" + std::to_string(part), name);
      // Part 0 takes the even version numbers and part 1 the odd ones, so c.psd with 3 versions is
      // split into 2 and 1. A file with one version leaves part 1 empty, and no document is
      // written for it.
      for (int v = part; v < versions; v += 2) {
        doc.versions.push_back(shell_test_version(name + std::to_string(v), kStart + 100 + v, "auto_saved"));
      }
      if (!doc.versions.empty()) {
        // The running number gives each document its own folder, whatever its drive.
        write_shell_history_document(root_.path(), "drive" + std::to_string(part), "f" + std::to_string(folder++), doc);
      }
    }
  }
  const WeeklyDigest digest = weekly_digest_compute(root_.path(), kNow);
  EXPECT_EQ(digest.versions_added, 15u);
  // b, d and e tie with 2 versions for the third place. The name decides, so b.psd wins although
  // e.psd was written first.
  EXPECT_EQ(digest.top_file_names, (std::vector<std::string>{"f.psd", "c.psd", "b.psd"}));
  std::vector<WeeklyDigestHighlight> active;
  for (const auto& line : digest.highlights) {
    if (line.kind == "active_file") active.push_back(line);
  }
  EXPECT_EQ(active, (std::vector<WeeklyDigestHighlight>{{"active_file", "f.psd", "4", kNow - 1},
                                                        {"active_file", "c.psd", "3", kNow - 1},
                                                        {"active_file", "b.psd", "2", kNow - 1}}));
}

TEST_F(WeeklyDigestTree, NoHistoryFolderGivesZeroCountersAndAClampedWindow) {
  // At 5000 ms after the epoch, seven days back would lie below zero, which an unsigned time
  // cannot hold. The start is therefore 0.
  const WeeklyDigest digest = weekly_digest_compute(root_.path(), 5000);
  EXPECT_EQ(digest.week_id, "1970-W01");
  EXPECT_EQ(digest.window_start_ms, 0u);
  EXPECT_EQ(digest.window_end_ms, 5000u);
  EXPECT_EQ(digest.versions_added, 0u);
  EXPECT_TRUE(digest.highlights.empty());
  // The exact text fixes the order of the keys, and shows that empty lists are written as [] and
  // not left out.
  EXPECT_EQ(weekly_digest_to_json(digest),
            "{\"weekId\":\"1970-W01\",\"windowStartMs\":0,\"windowEndMs\":5000,\"protectedFileCount\":0,"
            "\"versionsAdded\":0,\"riskEvents\":0,\"riskCheckpoint\":0,\"conflictSaved\":0,"
            "\"networkErrorSaved\":0,\"milestonesAdded\":0,\"notesAdded\":0,\"tagsAdded\":0,"
            "\"manualBackups\":0,\"autoSavedCount\":0,\"bytesAddedApprox\":0,\"highlights\":[],"
            "\"riskHighlights\":[],\"topFileNames\":[]}");
}

TEST_F(WeeklyDigestTree, ASecondCallWithinTheSameWeekSharesTheFirstScan) {
  history::LocalHistory doc = history::new_local_history("d", "a.psd");
  doc.versions.push_back(shell_test_version("1", kStart + 10, "auto_saved"));
  write_shell_history_document(root_.path(), "d", "a", doc);
  const WeeklyDigest first = weekly_digest_compute(root_.path(), kNow);
  ASSERT_EQ(first.versions_added, 1u);

  doc.versions.push_back(shell_test_version("2", kStart + 20, "auto_saved"));
  write_shell_history_document(root_.path(), "d", "a", doc);
  // Equality covers windowEndMs as well: a fresh scan would end a second later and count the
  // second version, so only the kept report can match.
  EXPECT_EQ(weekly_digest_compute(root_.path(), kNow + 1000), first);  // cached: the earlier window
  // Another week is computed afresh.
  EXPECT_EQ(weekly_digest_compute(root_.path(), kNow + kWeekMs).week_id, "2025-W04");
  weekly_digest_cache_clear();
  // The version added on disk in the meantime is seen only now, after the cache was cleared.
  EXPECT_EQ(weekly_digest_compute(root_.path(), kNow).versions_added, 2u);
}

}  // namespace
}  // namespace kelvo::desktop_shell
