// The safety summary, the orphaned histories and the page fields, through the real
// dispatcher on histories made by real captures.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "history/index/history_index_file.h"
#include "history_commands/backup_commands_fixture.h"
#include "history_commands/maintenance/safety_commands.h"
#include "watch/capture_progress.h"

namespace kelvo {
namespace {

using testing::BackupCommandsTest;

TEST_F(BackupCommandsTest, TheSafetyStatusCountsEachProtectedFileOnceWhateverDriveIsAsked) {
  write_drives({local_drive("drive_a")});
  put_work("a.psd", "a0");
  capture("drive_a", "a.psd", "saved");
  put_work("a.psd", "a1 changed");
  capture("drive_a", "a.psd", "auto_saved");
  put_work("b.psd", "b0");
  capture("drive_a", "b.psd", "risk_checkpoint");
  capture("drive_local_demo", "demo.psd", "saved");

  nlohmann::json status = ok("history_get_safety_status", nlohmann::json::object());

  auto index = history::history_index_load(root_.path());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(status, nlohmann::json({{"level", index->safety.level},
                                    {"subtitle", index->safety.subtitle},
                                    {"lastUpdatedMs", index->safety.last_updated_ms},
                                    {"protectedFileCount", 2}}));
  for (const nlohmann::json& args : {nlohmann::json{{"driveId", "drive_a"}}, nlohmann::json{{"driveId", "  "}},
                                     nlohmann::json{{"driveId", nullptr}},
                                     nlohmann::json{{"driveId", std::string(8192, 'x')}}}) {
    EXPECT_EQ(ok("history_get_safety_status", args), status) << args.dump().substr(0, 40);
  }
  EXPECT_EQ(rejected("history_get_safety_status", {{"driveId", std::string(8193, 'x')}}), "invalid_input");
}

// While a watcher runs the summary says what it still has to record, and its level
// follows: "recording" while files wait or before every drive was looked at, "danger"
// while a capture fails, the stored level once nothing waits.
TEST_F(BackupCommandsTest, TheSafetyStatusSaysWhatTheWatcherStillHasToRecord) {
  write_drives({local_drive("drive_a"), local_drive("drive_b")});
  put_work("a.psd", "a0");
  capture("drive_a", "a.psd", "saved");
  watch::CaptureProgress& progress = watch::install_capture_progress(*env_.state->services);

  nlohmann::json status = ok("history_get_safety_status", nlohmann::json::object());
  EXPECT_EQ(status["level"], "recording") << "no drive looked at yet";
  EXPECT_EQ(status["capture"], nlohmann::json::parse(
                                   R"({"checking":true,"checkingAdded":false,"waiting":0,"waitingNew":0,"failed":0,)"
                                   R"("unreadable":0,"total":1,"drives":[]})"));

  progress.set_drive("drive_a", {.waiting = 1691, .waiting_new = 1690, .catching_up = true});
  progress.set_drive("drive_b", {});
  progress.set_looked();
  status = ok("history_get_safety_status", nlohmann::json::object());
  EXPECT_EQ(status["level"], "recording");
  EXPECT_EQ(status["protectedFileCount"], 1);
  EXPECT_EQ(status["capture"],
            nlohmann::json::parse(R"({"checking":false,"checkingAdded":false,"waiting":1691,"waitingNew":1690,)"
                                  R"("failed":0,"unreadable":0,"total":1691,"drives":[{"driveId":"drive_a",)"
                                  R"("waiting":1691,"waitingNew":1690,"failed":0,"unreadable":0,"catchingUp":true}]})"));

  progress.set_drive("drive_b", {.failed = 2});
  EXPECT_EQ(ok("history_get_safety_status", nlohmann::json::object())["level"], "danger");

  progress.set_drive("drive_a", {});
  progress.set_drive("drive_b", {});
  status = ok("history_get_safety_status", nlohmann::json::object());
  auto index = history::history_index_load(root_.path());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(status["level"], index->safety.level);
  EXPECT_EQ(status["level"], "safe");
  EXPECT_EQ(status["capture"]["drives"], nlohmann::json::array());
}

// A drive added after the watcher's first cycle is being looked at, never "safe",
// until the watcher has looked at it (a folder it could not open included); one
// unmounted and mounted again is looked at anew.
TEST_F(BackupCommandsTest, ADriveTheWatcherHasNotLookedAtYetIsBeingChecked) {
  // Protected folders the watcher looks at: mounted; one not mounted it does not.
  const auto watched = [&](const std::string& id) {
    nlohmann::json drive = local_drive(id);
    drive["mounted"] = true;
    return drive;
  };
  write_drives({watched("drive_a"), local_drive("drive_paused")});
  watch::CaptureProgress& progress = watch::install_capture_progress(*env_.state->services);
  progress.set_drive("drive_a", {});
  progress.set_looked();
  const auto status = [&] { return ok("history_get_safety_status", nlohmann::json::object()); };
  ASSERT_EQ(status()["level"], "safe");

  write_drives({watched("drive_a"), local_drive("drive_paused"), watched("drive_b")});
  nlohmann::json added = status();
  EXPECT_EQ(added["level"], "recording");
  EXPECT_EQ(added["capture"]["checking"], true);
  EXPECT_EQ(added["capture"]["checkingAdded"], true);

  progress.set_unreachable("drive_b");
  EXPECT_EQ(status()["level"], "safe");
  progress.drop_drive("drive_b");  // unmounted, then mounted again
  EXPECT_EQ(status()["capture"]["checking"], true);
  progress.set_drive("drive_b", {});
  added = status();
  EXPECT_EQ(added["level"], "safe");
  EXPECT_EQ(added["capture"]["checking"], false);
}

// A file that cannot be read is a file that cannot be protected: the status counts it
// apart from the failed captures and is never "safe" while it lasts.
TEST_F(BackupCommandsTest, FilesThatCannotBeReadAreCountedAndNeverSafe) {
  write_drives({local_drive("drive_a")});
  watch::CaptureProgress& progress = watch::install_capture_progress(*env_.state->services);
  progress.set_drive("drive_a", {.unreadable = 2});
  progress.set_looked();
  const nlohmann::json status = ok("history_get_safety_status", nlohmann::json::object());
  EXPECT_EQ(status["level"], "danger");
  EXPECT_EQ(status["capture"]["unreadable"], 2);
  EXPECT_EQ(status["capture"]["failed"], 0);
  EXPECT_EQ(status["capture"]["drives"], nlohmann::json::parse(R"([{"driveId":"drive_a","waiting":0,"waitingNew":0,)"
                                                               R"("failed":0,"unreadable":2,"catchingUp":false}])"));
}

// The status is the stored one's, with the watcher's counts: a stored failure stays a
// failure while files wait; a stored conflict gives way to the files recorded.
TEST(ProtectionStatusOf, ALevelComesFromTheFailuresTheWaitingFilesAndTheStoredSummary) {
  using history_commands::protection_status_of;
  const history::SafetyStatus conflict{"risky", "충돌", 5, 3};
  EXPECT_EQ(protection_status_of(conflict, nullptr),
            (history_commands::ProtectionStatus{"risky", "충돌", 5, 3, std::nullopt}));
  watch::CaptureProgress progress;
  progress.set_looked();
  EXPECT_EQ(protection_status_of(conflict, &progress).level, "risky");
  progress.set_drive("d", {.waiting = 2, .waiting_new = 1});
  EXPECT_EQ(protection_status_of(conflict, &progress).level, "recording");
  EXPECT_EQ(protection_status_of(conflict, &progress).capture->total, 4u);
  EXPECT_EQ(protection_status_of({"danger", "저장하지 못했어요", 5, 3}, &progress).level, "danger");
  progress.set_drive("d", {.failed = 1});
  EXPECT_EQ(protection_status_of({"safe", "", 5, 3}, &progress).level, "danger");
}

TEST_F(BackupCommandsTest, OrphanedHistoriesAreTheFilesThatAreGoneNewestFirst) {
  write_drives({local_drive("drive_a")});
  for (const std::string name : {"A/b.psd", "c.psd", "kept.psd", "d.psd"}) {
    put_work(name, "bytes of " + name);
    ok("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", name}});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  for (const std::string name : {"A/b.psd", "c.psd", "d.psd"}) std::filesystem::remove(work_.path() / name);

  auto names = [&](nlohmann::json args) {
    std::vector<std::string> listed;
    for (const auto& row : ok("history_list_orphan_file_histories", args)) {
      EXPECT_EQ(row.size(), 4u) << row.dump();
      EXPECT_EQ(row["versionCount"], 1) << row.dump();
      listed.push_back(row["fileName"]);
    }
    return listed;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names({{"driveId", "drive_a"}}), (Names{"d.psd", "c.psd", "A/b.psd"}));
  EXPECT_EQ(names({{"driveId", " drive_a "}, {"limit", 2}}), (Names{"d.psd", "c.psd"}));
  EXPECT_EQ(names({{"driveId", "drive_a"}, {"limit", 0}}), (Names{"d.psd"}));
  EXPECT_EQ(names({{"driveId", "drive_a"}, {"excludeFileName", " c.psd "}}), (Names{"d.psd", "A/b.psd"}));
  EXPECT_EQ(names({{"driveId", "drive_a"}, {"excludeFileName", "   "}}), (Names{"d.psd", "c.psd", "A/b.psd"}));
  EXPECT_EQ(names({{"driveId", "drive_other"}}), Names{});
  EXPECT_EQ(rejected("history_list_orphan_file_histories", {{"driveId", " "}}), "invalid_input");
  EXPECT_EQ(rejected("history_list_orphan_file_histories", {{"driveId", std::string(8193, 'd')}}), "invalid_input");
}

TEST(HistoryPageFields, BranchesAndVersionsAreAppendedAsArraysInListOrder) {
  history::LocalHistoryBranch main_branch;
  main_branch.branch_id = "main";
  main_branch.branch_type = "main";
  history::LocalHistoryVersion first;
  first.id = "ev_1";
  history::LocalHistoryVersion second;
  second.id = "ev_2";

  std::string page = "{";
  history_commands::serialize_history_versions_field(page, {});
  EXPECT_EQ(page, "{\"versions\":[]");
  page = "{\"v\":1";
  history_commands::serialize_history_branches_field(page, {main_branch});
  history_commands::serialize_history_versions_field(page, {second, first});
  page += "}";
  auto parsed = nlohmann::json::parse(page);
  EXPECT_EQ(parsed["branches"].size(), 1u);
  EXPECT_EQ(parsed["branches"][0]["branchId"], "main");
  ASSERT_EQ(parsed["versions"].size(), 2u);
  EXPECT_EQ(parsed["versions"][0]["id"], "ev_2");
  EXPECT_EQ(parsed["versions"][1]["id"], "ev_1");
}

}  // namespace
}  // namespace kelvo
