/*
 * Pins the exact compact JSON of several history rows and the reading of two kinds of reference
 * lists. Rows go one way, from struct to text, and are compared as whole strings, so key order,
 * key spelling and the treatment of unset fields are all fixed here. References go the other way,
 * from parsed JSON through the sequence readers, which yield either the list or an error.
 */
#include "history/records/history_command_records.h"

#include <gtest/gtest.h>

#include "base/record_kit/record_io.h"

namespace kelvo::history {
namespace {

TEST(HistoryCommandRows, CompactTexts) {
  LocalHistoryVersionRow row{.drive_id = "d", .file_name = "f", .version_id = "ev_1",
                             .timestamp_ms = 1, .size_bytes = 2, .reason = "saved"};
  // Unset members such as the drive name, note and tags leave their keys out, while the two flags
  // are written even when false.
  EXPECT_EQ(kit::to_json_compact(row),
            R"({"driveId":"d","fileName":"f","versionId":"ev_1","timestampMs":1,"sizeBytes":2,)"
            R"("reason":"saved","isMilestone":false,"pinned":false})");
  row.drive_name = "내 드라이브";
  row.note = "n";
  row.tags = {"t"};
  // A present but empty string still gets its key, and so does the empty operations list set
  // below; for these two, empty and unset are different states.
  row.stable_file_id = "";
  row.storage = RecentItemStorage{"local", std::nullopt, std::nullopt};
  row.semantic_operations = SemanticOperations{};
  row.storage_pool_id = "primary";
  EXPECT_EQ(kit::to_json_compact(row),
            R"({"driveId":"d","driveName":"내 드라이브","fileName":"f","versionId":"ev_1","timestampMs":1,)"
            R"("sizeBytes":2,"reason":"saved","note":"n","tags":["t"],"stableFileId":"",)"
            R"("semanticOperations":[],"isMilestone":false,"pinned":false,"storage":{"type":"local"},)"
            R"("storagePoolId":"primary"})");

  EXPECT_EQ(kit::to_json_compact(LocalHistoryFileSummaryRecord{"d", "f", 3, 2, true, false}),
            R"({"driveId":"d","fileName":"f","versionCount":3,"restorableCount":2,"hasPinned":true,"hasNote":false})");
  EXPECT_EQ(kit::to_json_compact(LocalHistoryBranchRow{.drive_id = "d", .file_name = "f", .branch_id = "take/a",
                                                       .branch_type = "take", .head_version_id = "ev_2",
                                                       .head_timestamp_ms = 5, .version_count = 1}),
            R"({"driveId":"d","fileName":"f","branchId":"take/a","branchType":"take","headVersionId":"ev_2",)"
            R"("headTimestampMs":5,"versionCount":1,"pending":false,"active":false})");
  // An unset id is written as null here, whereas the version row above drops the key, so the two
  // record kinds cannot share one rule for optionals.
  EXPECT_EQ(kit::to_json_compact(std::vector<OrphanFileHistoryRow>{{"f", 2, 9, std::nullopt}}),
            R"([{"fileName":"f","versionCount":2,"latestTimestampMs":9,"stableFileId":null}])");
  EXPECT_EQ(kit::to_json_compact(std::vector<OrphanFileHistoryRow>{}), "[]");
  EXPECT_EQ(kit::to_json_compact(FileHistoryLinkResult{false, "sf", 0, "both_exist"}),
            R"({"applied":false,"stableFileId":"sf","versionsAfter":0,"skipReason":"both_exist"})");
  EXPECT_EQ(kit::to_json_compact(FileHistoryLinkResult{true, std::nullopt, 4, std::nullopt}),
            R"({"applied":true,"stableFileId":null,"versionsAfter":4,"skipReason":null})");
}

TEST(HistoryCommandRefs, ReadSequences) {
  // The first object has an unknown key and the second lists its keys in another order. Both must
  // read, because members are matched by name.
  auto events = recent_event_ref_read_seq(nlohmann::json::parse(
      R"([{"id":"ev_1","driveId":"d","fileName":"f","extra":5},{"fileName":"g","driveId":"e","id":"ev_2"}])"));
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_EQ(*events, (std::vector<RecentEventRef>{{"ev_1", "d", "f"}, {"ev_2", "e", "g"}}));
  auto files = local_history_summary_ref_read_seq(nlohmann::json::parse(R"([{"driveId":"d","fileName":"f"}])"));
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(*files, (std::vector<LocalHistorySummaryRef>{{"d", "f"}}));
  // An empty list is valid input and not a failure.
  EXPECT_TRUE(recent_event_ref_read_seq(nlohmann::json::array()).ok());

  // Covers a missing key, elements that are not objects, values given by position, a number in
  // place of a string, and a top level that is not an array.
  for (const char* bad : {
           R"([{"driveId":"d","fileName":"f"}])", R"(["ev_1"])", R"([["ev_1","d","f"]])", R"([null])",
           R"([1])", R"([{"id":1,"driveId":"d","fileName":"f"}])", R"({"id":"e","driveId":"d","fileName":"f"})",
           R"(null)",
       }) {
    EXPECT_FALSE(recent_event_ref_read_seq(nlohmann::json::parse(bad)).ok()) << bad;
  }
  for (const char* bad : {R"([{"driveId":"d"}])", R"([["d","f"]])", R"("d")"}) {
    EXPECT_FALSE(local_history_summary_ref_read_seq(nlohmann::json::parse(bad)).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelvo::history
