// The recent-work lists, the reset and the Live Guard queries through kelvo-invoke,
// each call a process of its own on a data folder the test lays out with the
// program's own writers: the drive registry, the history index and the activity log.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_log.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/index/history_index_file.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using history::RecentFileItem;

class RecentInvokeTest : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args,
                             std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                    "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()}, env, home_.path());
  }
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // The rejection text (the last line of standard error) of a call that must fail.
  std::string refused(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 1) << name << ": " << run.out;
    std::string err = run.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return err.substr(err.find_last_of('\n') + 1);
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    Drive studio;
    studio.id = "studio";
    studio.name = "Studio";
    studio.type = "local";
    studio.status = "online";
    studio.local_mount_path = (home_.path() / "Studio").string();
    Drive cloud;
    cloud.id = "cloud";
    cloud.name = "Cloud";
    cloud.type = "webdav";
    cloud.status = "online";
    cloud.server_url = "https://dav.example.test";
    cloud.webdav_usage = "cloud_history";
    DrivesFile drives;
    drives.drives = {studio, cloud};
    ASSERT_TRUE(drives_json_write(data_root(), kDrivesFileRel, drives).ok());
  }

  static RecentFileItem indexed(std::string id, std::string file, uint64_t at_ms) {
    RecentFileItem item;
    item.id = std::move(id);
    item.drive_id = "studio";
    item.file_name = std::move(file);
    item.reason = "manual_backup";
    item.timestamp_ms = at_ms;
    return item;
  }
  void write_index(std::vector<RecentFileItem> items) {
    history::HistoryIndex index = history::history_index_default(1);
    index.recent = std::move(items);
    index.live_guard_layer_migrated = true;
    ASSERT_TRUE(history::history_index_json_write(data_root(), index).ok());
  }
  static ActivityItem auto_saved(uint64_t at_ms, nlohmann::json meta) {
    return ActivityItem{"act_" + std::to_string(at_ms), at_ms, "history.auto_saved", std::move(meta)};
  }
  void write_activity(std::vector<ActivityItem> items) {
    ActivityFile file;
    file.items = std::move(items);
    ASSERT_TRUE(activity_json_write(data_root(), kActivityLogRel, file).ok());
  }

  static std::vector<std::string> ids_of(const nlohmann::json& list) {
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item.at("id").get<std::string>());
    return ids;
  }

  testing::TempFolder home_;
};

// The index's items and the log's automatic saves merged: a save the list already
// holds (by id or by cloud version id), one of the cloud-history drive and one without
// a file name add nothing; one event logged twice adds one item, two events of one
// file add two; a save of a drive no longer registered is named after the only local
// drive.
TEST_F(RecentInvokeTest, RecentFilesMergeTheLogsAutoSavesWithoutDoubles) {
  RecentFileItem uploaded = indexed("v-b", "b.psd", 3'000);
  uploaded.cloud_version_id = "cloud-77";
  write_index({indexed("v-a", "a.psd", 1'000), uploaded});
  const nlohmann::json a = {{"driveId", "studio"}, {"fileName", "a.psd"}};
  write_activity({
      auto_saved(9'000, {{"historyEventId", "v-a"}, {"driveId", "studio"}, {"fileName", "a.psd"}}),
      auto_saved(8'900, {{"historyEventId", "cloud-77"}, {"driveId", "studio"}, {"fileName", "b.psd"}}),
      auto_saved(8'800, {{"historyEventId", "e-cloud"}, {"driveId", "cloud"}, {"fileName", "c.psd"}}),
      auto_saved(8'700, {{"historyEventId", "e-nameless"}, {"driveId", "studio"}}),
      auto_saved(8'600, {{"historyEventId", "e-twice"}, {"driveId", "studio"}, {"fileName", "d.psd"}}),
      auto_saved(8'500, {{"historyEventId", "e-twice"}, {"driveId", "studio"}, {"fileName", "d.psd"}}),
      auto_saved(7'000, {{"historyEventId", "e-a1"}, {"driveId", "studio"}, {"fileName", "a.psd"}}),
      auto_saved(6'000, {{"historyEventId", "e-a2"}, {"driveId", "studio"}, {"fileName", "a.psd"},
                         {"reason", "app_quit_saved"}}),
      auto_saved(5'000, {{"historyEventId", "e-retired"}, {"driveId", "retired"}, {"fileName", "x.psd"}}),
      ActivityItem{"act_other", 9'500, "drive.status", a},
  });

  const nlohmann::json list = invoked("history_list_recent_files", {{"limit", 20}});
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"e-twice", "e-a1", "e-a2", "e-retired", "v-b", "v-a"}));
  for (const auto& item : list) EXPECT_EQ(item.at("driveName"), "Studio") << item.dump();
  const nlohmann::json& logged = list.at(2);
  EXPECT_EQ(logged.at("reason"), "app_quit_saved");
  EXPECT_EQ(logged.at("source"), "local");
  EXPECT_EQ(logged.at("storage"), nlohmann::json({{"type", "local"}}));
  EXPECT_EQ(logged.at("timestampMs"), 6'000);
  EXPECT_EQ(list.at(0).at("reason"), "auto_saved");

  // One drive asked for: the others' saves are left out, the drive's own stay.
  const nlohmann::json retired = invoked("history_list_recent_files", {{"driveId", " retired "}, {"limit", 20}});
  EXPECT_EQ(ids_of(retired), (std::vector<std::string>{"e-retired"}));
}

// Absent or null gives 10, 0 an empty list, a number over the cap is accepted; a
// negative or fractional one and a drive id over 8192 bytes are refused; spaces only
// count as no drive.
TEST_F(RecentInvokeTest, RecentFilesLimitAndDriveArguments) {
  std::vector<RecentFileItem> items;
  for (int i = 0; i < 12; ++i) items.push_back(indexed("v" + std::to_string(i), "f.psd", 1'000 + i));
  write_index(items);
  EXPECT_EQ(invoked("history_list_recent_files", nlohmann::json::object()).size(), 10u);
  EXPECT_EQ(invoked("history_list_recent_files", {{"limit", nullptr}, {"driveId", "   "}}).size(), 10u);
  EXPECT_EQ(invoked("history_list_recent_files", {{"limit", 0}}), nlohmann::json::array());
  EXPECT_EQ(invoked("history_list_recent_files", {{"limit", 100000}}).size(), 12u);
  EXPECT_EQ(refused("history_list_recent_files", {{"limit", -1}}).rfind(
                "invalid args `limit` for command `history_list_recent_files`: ", 0),
            0u);
  EXPECT_EQ(refused("history_list_recent_files", {{"limit", 2.5}}).rfind("invalid args `limit`", 0), 0u);
  EXPECT_EQ(refused("history_list_recent_files", {{"driveId", std::string(8193, 'd')}}), "invalid_input");
  EXPECT_EQ(invoked("history_list_recent_files", {{"driveId", std::string(8192, 'd')}}), nlohmann::json::array());
}

// 500 distinct events give 400 entries, 250 distinct files 200 summaries; a repeated
// event or file counts once.
TEST_F(RecentInvokeTest, EventMetaAndSummariesAreCapped) {
  nlohmann::json events = nlohmann::json::array();
  events.push_back({{"id", "e0"}, {"driveId", "studio"}, {"fileName", "a.psd"}});
  for (int i = 0; i < 500; ++i) events.push_back({{"id", "e" + std::to_string(i)}, {"driveId", "studio"}, {"fileName", "a.psd"}});
  const nlohmann::json metas = invoked("history_get_recent_event_meta", {{"events", events}});
  ASSERT_EQ(metas.size(), 400u);
  EXPECT_EQ(metas.at(0).at("id"), "e0");
  EXPECT_EQ(metas.at(1).at("id"), "e1");
  EXPECT_EQ(metas.at(399).at("id"), "e399");

  nlohmann::json files = nlohmann::json::array();
  files.push_back({"studio", "f0.psd"});
  for (int i = 0; i < 250; ++i) files.push_back({"studio", "f" + std::to_string(i) + ".psd"});
  const nlohmann::json summaries = invoked("history_get_local_history_summaries", {{"files", files}});
  ASSERT_EQ(summaries.size(), 200u);
  EXPECT_EQ(summaries.at(199).at("fileName"), "f199.psd");
}

// The reset removes the registry, the log, the index and History/local and /tmp, and
// leaves the preferences and the timeline archive byte for byte.
TEST_F(RecentInvokeTest, ResetAllKeepsPreferencesAndArchive) {
  write_index({indexed("v-a", "a.psd", 1'000)});
  write_activity({auto_saved(9'000, {{"historyEventId", "e"}, {"driveId", "studio"}, {"fileName", "a.psd"}})});
  testing::put(data_root() / "History/local/studio/a.psd/history.json", "{}");
  testing::put(data_root() / "History/tmp/previews/p.png", "png");
  testing::put(data_root() / "Metadata/app_preferences.json", R"({"maxVersionsPerFile":7})");
  testing::put(data_root() / "Metadata/timeline_archive.db", "archive bytes");

  EXPECT_EQ(invoked("reset_all", nlohmann::json::object()), nullptr);
  EXPECT_FALSE(fs::exists(data_root() / "History/local"));
  EXPECT_FALSE(fs::exists(data_root() / "History/tmp"));
  EXPECT_FALSE(fs::exists(data_root() / "History/history_index.json"));
  EXPECT_EQ(nlohmann::json::parse(testing::slurp(data_root() / "drives.json")),
            nlohmann::json({{"v", 1}, {"drives", nlohmann::json::array()}}));
  auto log = activity_log_load(data_root());
  ASSERT_TRUE(log.ok());
  EXPECT_TRUE(log->items.empty());
  EXPECT_EQ(testing::slurp(data_root() / "Metadata/app_preferences.json"), R"({"maxVersionsPerFile":7})");
  EXPECT_EQ(testing::slurp(data_root() / "Metadata/timeline_archive.db"), "archive bytes");

  // A registry that does not parse is kept aside and rebuilt when it is read, so it no
  // longer stops the reset; the damaged copy stays beside the new registry.
  testing::put(data_root() / "History/local/studio/b.psd/history.json", "{}");
  testing::put(data_root() / "drives.json", "{not json");
  invoked("reset_all", nlohmann::json::object());
  EXPECT_FALSE(fs::exists(data_root() / "History/local/studio/b.psd/history.json"));
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(data_root()))
    kept += entry.path().filename().string().starts_with("drives.json.corrupt.");
  EXPECT_EQ(kept, 1u);
}

// A relocated history: the reset wipes the folder in use and leaves the data folder's
// own History alone; on a data folder holding none of the five, it answers null and
// leaves the empty registry and log.
TEST_F(RecentInvokeTest, ResetAllWipesTheHistoryRootInUse) {
  const fs::path elsewhere = home_.path() / "Elsewhere";
  testing::put(elsewhere / "local/studio/a.psd/history.json", "{}");
  testing::put(elsewhere / "tmp/scratch.bin", "x");
  testing::put(elsewhere / "history_index.json", "{}");
  testing::put(data_root() / "History/local/kept/history.json", "{}");
  testing::put(data_root() / "Metadata/history_folder.json",
               nlohmann::json({{"storageKind", "customPath"}, {"path", elsewhere.string()}, {"bookmark", nullptr}})
                   .dump());
  ASSERT_EQ(invoked("get_history_folder", nlohmann::json::object()), elsewhere.string());

  EXPECT_EQ(invoked("reset_all", nlohmann::json::object()), nullptr);
  EXPECT_FALSE(fs::exists(elsewhere / "local"));
  EXPECT_FALSE(fs::exists(elsewhere / "tmp"));
  EXPECT_FALSE(fs::exists(elsewhere / "history_index.json"));
  EXPECT_TRUE(fs::exists(data_root() / "History/local/kept/history.json"));
  EXPECT_TRUE(fs::exists(data_root() / "Metadata/history_folder.json"));

  fs::remove(data_root() / "drives.json");
  fs::remove(data_root() / kActivityLogRel);
  EXPECT_EQ(invoked("reset_all", nlohmann::json::object()), nullptr);
  EXPECT_EQ(nlohmann::json::parse(testing::slurp(data_root() / "drives.json")),
            nlohmann::json({{"v", 1}, {"drives", nlohmann::json::array()}}));
  EXPECT_TRUE(fs::exists(data_root() / kActivityLogRel));
}

// The diagnostic record, exactly, with the auto-exempt size from the environment and
// without it; the other three queries answer null and the history query leaves the
// default index written.
TEST_F(RecentInvokeTest, LiveGuardQueriesAnswerTheEmptySlot) {
  const std::string expected_head =
      R"({"hasSlot":false,"mode":"empty","driveId":"","fileName":"","sizeBytes":0,"lastCheckpointMs":0,)"
      R"("manifestIdShort":"","baseManifestIdShort":"","chainLength":0,"chainMaxDepth":64,)"
      R"("manifestIdTrailShort":[],"slotKind":"default","slotVolumePath":"",)";
  auto plain = invoke("get_live_guard_debug_info", nlohmann::json::object());
  EXPECT_EQ(plain.out, expected_head +
                           R"("effectiveCutoffBytes":104857600,"fallbackCutoffBytes":104857600,)"
                           R"("apfsCutoffBytes":17179869184})" "\n");
  auto set = invoke("get_live_guard_debug_info", nlohmann::json::object(),
                    {"KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES= 5000 "});
  EXPECT_EQ(set.out, expected_head +
                         R"("effectiveCutoffBytes":5000,"fallbackCutoffBytes":5000,"apfsCutoffBytes":17179869184})"
                         "\n");
  for (const char* bad : {"0", "-5", "+", "12x", "18446744073709551616"}) {
    auto run = invoke("get_live_guard_debug_info", nlohmann::json::object(),
                      {std::string("KELVO_LIVE_GUARD_AUTO_EXEMPT_BYTES=") + bad});
    EXPECT_EQ(nlohmann::json::parse(run.out).at("effectiveCutoffBytes"), 104857600) << bad;
  }

  fs::remove(data_root() / "History/history_index.json");
  EXPECT_EQ(invoked("get_live_guard_active_summary", nlohmann::json::object()), nullptr);
  EXPECT_EQ(invoked("get_live_guard_target_file", nlohmann::json::object()), nullptr);
  EXPECT_FALSE(fs::exists(data_root() / "History/history_index.json"));
  EXPECT_EQ(invoked("get_live_guard_history", nlohmann::json::object()), nullptr);
  EXPECT_TRUE(fs::exists(data_root() / "History/history_index.json"));
}

}  // namespace
}  // namespace kelvo
