// Linking a file's history to its new name through the real dispatcher, on versions
// made by real captures and working files in the drive folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_commands/history_edits_fixture.h"

namespace kelvo {
namespace {

using testing::HistoryEditsTest;

// Exercises the link command end to end: the tests capture versions, send
// history_link_file_history by name, then check the reply and, where it matters, the stored
// history and the recorded activity. Reply and activity are checked apart, because a skipped link
// still answers as a success but must record nothing.
class LinkCommandsTest : public HistoryEditsTest {};

TEST_F(LinkCommandsTest, ASkippedLinkIsASuccessWithItsReasonAndNoActivity) {
  capture("a/b.psd", "one");
  capture("a/b.psd", "two");
  // Capturing leaves a/b.psd in the drive folder, so putting c.psd beside it gives a pair of names
  // that both have a working file, which is the both_exist row below.
  testing::put(drive_folder() / "c.psd", "another file");
  struct Case {
    std::string from, to;
    std::string reason;
    uint32_t versions_after;
  };
  // The rows share one history, so they rely on no row moving anything. "/a/b.psd/" matches
  // "a/b.psd" once its outer slashes are dropped, and "/" is then left with no name at all. The
  // expected count is 2 for an unchanged name but 0 for the other skips, although a/b.psd still
  // holds two versions.
  for (const auto& c : std::vector<Case>{{"a/b.psd", "a/b.psd", "unchanged", 2},
                                         {"/a/b.psd/", "a/b.psd", "unchanged", 2},
                                         {"a/b.psd", "c.psd", "both_exist", 0},
                                         {"/", "c.psd", "empty_path", 0}}) {
    auto result = ok("history_link_file_history", args({{"fromFileName", c.from}, {"toFileName", c.to}}));
    EXPECT_EQ(result["applied"], false) << c.from << " -> " << c.to;
    EXPECT_EQ(result["skipReason"], c.reason) << c.from << " -> " << c.to;
    EXPECT_EQ(result["versionsAfter"], c.versions_after) << c.from << " -> " << c.to;
    // Asked with contains, since operator[] on a non-const json object would add a missing key.
    EXPECT_TRUE(result.contains("stableFileId"));
  }
  EXPECT_EQ(history_of("a/b.psd").versions.size(), 2u) << "nothing moved";
  EXPECT_TRUE(activity_of("history.file_history_link").empty());
}

TEST_F(LinkCommandsTest, AnAppliedLinkMovesTheVersionsAndRecordsItsCountAsANumber) {
  const std::string first = capture("old name.psd", "one");
  const std::string second = capture("old name.psd", "two");
  std::filesystem::create_directories(drive_folder() / "moved");
  // The rename comes before the link so that only the new name has a working file; with both
  // present the link would be skipped as both_exist.
  std::filesystem::rename(drive_folder() / "old name.psd", drive_folder() / "moved/new name.psd");

  auto result = ok("history_link_file_history",
                   args({{"fromFileName", "old name.psd"}, {"toFileName", "moved/new name.psd"}}));
  EXPECT_EQ(result["applied"], true) << result.dump();
  EXPECT_EQ(result["skipReason"], nullptr);
  EXPECT_EQ(result["versionsAfter"], 2);
  const auto moved = history_of("moved/new name.psd");
  EXPECT_TRUE(version_in(moved, first).has_value());
  EXPECT_TRUE(version_in(moved, second).has_value());
  EXPECT_EQ(content_of("moved/new name.psd", second), "two");

  auto metas = activity_of("history.file_history_link");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0]["driveId"], testing::kEditsDrive);
  EXPECT_EQ(metas[0]["fromFileName"], "old name.psd");
  EXPECT_EQ(metas[0]["toFileName"], "moved/new name.psd");
  EXPECT_TRUE(metas[0]["versionsAfter"].is_number()) << metas[0].dump();
  EXPECT_EQ(metas[0]["versionsAfter"], 2);
  EXPECT_EQ(metas[0]["stableFileId"], result["stableFileId"]);
}

TEST_F(LinkCommandsTest, TheNewNameIsHeldToTheIdentifierLimitTheOldOneIsNot) {
  const std::string long_name(8193, 'n');
  EXPECT_EQ(rejected("history_link_file_history", args({{"fromFileName", "a.psd"}, {"toFileName", long_name}})),
            "invalid_input");
  // Neither ok nor rejected fits here, because the final outcome is left open and only
  // invalid_input is ruled out. The reply is compared as serialized JSON, hence the quotes inside
  // the expected text.
  auto result = call("history_link_file_history", args({{"fromFileName", long_name}, {"toFileName", "a.psd"}}));
  EXPECT_NE(result.json, "\"invalid_input\"") << "an old name of that length passes the checks";
  EXPECT_EQ(rejected("history_link_file_history", args({{"fromFileName", ""}, {"toFileName", "a.psd"}})),
            "invalid_input");
  EXPECT_EQ(rejected("history_link_file_history", args({{"fromFileName", "a.psd"}, {"toFileName", "  "}})),
            "invalid_input");
}

}  // namespace
}  // namespace kelvo
