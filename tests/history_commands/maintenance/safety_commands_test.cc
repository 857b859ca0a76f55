// The safety summary, the orphaned histories and the page fields, through the real
// dispatcher on histories made by real captures.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "archive/timeline_archive_install.h"
#include "history/index/history_index_file.h"
#include "history_commands/backup_commands_fixture.h"
#include "history_commands/maintenance/safety_commands.h"
#include "watch/capture_progress.h"

namespace kelvo {
namespace {

using testing::BackupCommandsTest;

TEST_F(BackupCommandsTest, TheSafetyStatusCountsEachProtectedFileOnceWhateverDriveIsAsked) {
  nlohmann::json drive_a = local_drive("drive_a");
  drive_a["mounted"] = true;
  write_drives({drive_a});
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

// An index keeps only its newest items: once full it no longer names every file that
// has a history, and the count comes from the archive, which has a row for each.
TEST_F(BackupCommandsTest, TheSafetyStatusCountsFilesTheFullIndexNoLongerNames) {
  archive::install_timeline_archive(*env_.state->services);  // as the program has it
  nlohmann::json drive_a = local_drive("drive_a");
  drive_a["mounted"] = true;
  write_drives({drive_a});
  for (const char* name : {"a.psd", "b.psd", "c.psd"}) {
    put_work(name, std::string("first ") + name);
    capture("drive_a", name, "saved");
  }
  ASSERT_EQ(ok("history_get_safety_status", nlohmann::json::object())["protectedFileCount"], 3);

  // Later saves of one file fill the index and push the others' items out of it.
  auto index = history::history_index_load(root_.path());
  ASSERT_TRUE(index.ok());
  const auto a_item = std::find_if(index->recent.begin(), index->recent.end(),
                                   [](const history::RecentFileItem& item) { return item.file_name == "a.psd"; });
  ASSERT_NE(a_item, index->recent.end());
  std::vector<history::RecentFileItem> recent;
  for (size_t i = 0; i < history::kHistoryIndexRecentKept; ++i) {
    history::RecentFileItem item = *a_item;
    item.id = a_item->id + "-" + std::to_string(i);
    recent.push_back(std::move(item));
  }
  index->recent = std::move(recent);
  ASSERT_TRUE(history::history_index_json_write(root_.path(), *index).ok());
  ASSERT_EQ(history::history_index_protected_file_count(root_.path()), 1u);

  EXPECT_EQ(ok("history_get_safety_status", nlohmann::json::object())["protectedFileCount"], 3);
}

// While a watcher runs the summary says what it still has to record, and its level
// follows: "recording" while files wait or before every drive was looked at, "danger"
// while a capture fails, the stored level once nothing waits.
TEST_F(BackupCommandsTest, TheSafetyStatusSaysWhatTheWatcherStillHasToRecord) {
  nlohmann::json drive_a = local_drive("drive_a");
  drive_a["mounted"] = true;
  write_drives({drive_a, local_drive("drive_b")});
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

  // A folder the watcher could not open is not protected: the status names it.
  progress.set_unreachable("drive_b");
  nlohmann::json gone = status();
  EXPECT_EQ(gone["level"], "risky");
  EXPECT_EQ(gone["concerns"], nlohmann::json::parse(R"([{"kind":"folder_unreachable","driveId":"drive_b",)"
                                                    R"("driveName":"작업 drive_b"}])"));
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
  nlohmann::json drive_a = local_drive("drive_a");
  drive_a["mounted"] = true;
  write_drives({drive_a});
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
  Drive folder{.id = "d", .name = "작업", .type = "local", .status = "offline", .local_mount_path = "/work"};
  folder.mounted = true;
  const std::vector<Drive> drives{folder};
  EXPECT_EQ(protection_status_of(conflict, nullptr, drives),
            (history_commands::ProtectionStatus{"risky", "충돌", 5, 3, std::nullopt, {}}));
  watch::CaptureProgress progress;
  progress.set_looked();
  progress.set_drive("d", {});
  EXPECT_EQ(protection_status_of(conflict, &progress, drives).level, "risky");
  progress.set_drive("d", {.waiting = 2, .waiting_new = 1});
  EXPECT_EQ(protection_status_of(conflict, &progress, drives).level, "recording");
  EXPECT_EQ(protection_status_of(conflict, &progress, drives).capture->total, 4u);
  EXPECT_EQ(protection_status_of({"danger", "저장하지 못했어요", 5, 3}, &progress, drives).level, "danger");
  progress.set_drive("d", {.failed = 1});
  EXPECT_EQ(protection_status_of({"safe", "", 5, 3}, &progress, drives).level, "danger");
}

// "Safe" only with a folder protected and every drive reachable: no protecting drive
// (none, a local folder not mounted, the cloud history drive alone), a mounted WebDAV
// drive whose last connection needs a new password, and the cloud history drive in
// error each keep it "risky" and are named, in registry order.
TEST(ProtectionStatusOf, SafeNeedsAFolderProtectedAndEveryDriveReachable) {
  using history_commands::protection_status_of;
  using history_commands::ProtectionConcern;
  const history::SafetyStatus stored{"safe", "", 5, 3};
  const auto drive = [](std::string id, std::string type, bool mounted, std::string status = "online") {
    Drive d{.id = id, .name = "이름 " + id, .type = type, .status = status};
    d.mounted = mounted;
    if (type == "local") d.local_mount_path = "/work/" + id;
    if (type == "webdav") {
      d.server_url = "https://dav.example";
      d.username = "me";
      d.webdav_usage = "protection";
    }
    return d;
  };
  Drive history_drive = drive("h", "webdav", false, "error");
  history_drive.webdav_usage = "cloud_history";
  const ProtectionConcern nothing{"no_folders", "", ""};
  const struct {
    std::vector<Drive> drives;
    std::string level;
    std::vector<ProtectionConcern> concerns;
  } cases[] = {
      {{}, "risky", {nothing}},
      {{drive("a", "local", false)}, "risky", {nothing}},
      {{history_drive}, "risky", {nothing, {"drive_error", "h", "이름 h"}}},
      {{drive("a", "local", true)}, "safe", {}},
      {{drive("w", "webdav", true)}, "safe", {}},
      {{drive("w", "webdav", false, "error")}, "risky", {nothing}},
      {{drive("a", "local", true), drive("w", "webdav", true, "error")}, "risky", {{"drive_error", "w", "이름 w"}}},
      {{drive("a", "local", true), drive("w", "webdav", true, "offline")}, "safe", {}},
  };
  for (const auto& c : cases) {
    const auto status = protection_status_of(stored, nullptr, c.drives);
    EXPECT_EQ(status.level, c.level) << c.drives.size();
    EXPECT_EQ(status.concerns, c.concerns) << c.drives.size();
  }
  // A stored failure stays the failure it is.
  EXPECT_EQ(protection_status_of({"danger", "", 5, 3}, nullptr, {}).level, "danger");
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
