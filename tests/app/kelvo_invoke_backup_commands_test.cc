// Checkpoints, the full backup, the caches and the Live Guard settings through
// kelvo-invoke and the maintenance flag of kelvon, each call a process of its own on
// one data folder.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/maintenance_flags.h"
#include "archive/archive_database.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class KelvoInvokeBackup : public ::testing::Test {
 protected:
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
            "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(), "HOME=" + home_.path().string(),
            "KELVO_INVOKE_MEMORY_KEYRING=1"};
  }
  testing::ProcessRun invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(std::move(args), env(), home_.path());
  }
  // The reply of a call that must succeed.
  nlohmann::json reply(std::vector<std::string> args) {
    testing::ProcessRun r = invoke(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
    return r.exit_code == 0 ? nlohmann::json::parse(r.out) : nlohmann::json();
  }
  testing::ProcessRun kelvon(std::vector<std::string> args) {
    args.insert(args.begin(), KELVON_PATH);
    return testing::run_process(std::move(args), env(), home_.path());
  }
  std::string add_local_drive() {
    fs::create_directories(work());
    nlohmann::json args = {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", work().string()}}}};
    return reply({"add_drive", args.dump()})["id"];
  }
  fs::path work() const { return home_.path() / "작업"; }

  void SetUp() override { fs::create_directories(home_.path() / "run"); }

  testing::TempFolder home_;
};

// A folder of edited files: the backup copies only a file that changed since its
// newest version, and the prune takes only a version whose content another version of
// the same file still holds, never a file's only copy of a content.
TEST_F(KelvoInvokeBackup, TheFullBackupKeepsEveryContentAndCopiesOnlyWhatChanged) {
  const std::string drive = add_local_drive();
  auto checkpoint = [&](const std::string& name) {
    return reply({"history_create_user_checkpoint", nlohmann::json({{"driveId", drive}, {"fileName", name}}).dump()});
  };
  auto versions = [&](const std::string& name) {
    nlohmann::json history =
        reply({"get_local_history", nlohmann::json({{"driveId", drive}, {"fileName", name}}).dump()});
    std::vector<std::string> ids;
    for (const auto& v : history["history"]["versions"]) ids.push_back(v["id"]);
    return ids;
  };
  testing::put(work() / "notes.txt", "the original text");
  nlohmann::json original = checkpoint("notes.txt");
  testing::put(work() / "notes.txt", "the edited text");
  nlohmann::json edited = checkpoint("notes.txt");
  testing::put(work() / "cover.psd", "cover bytes");
  checkpoint("cover.psd");

  // Every newest version holds its file, and every content has one copy.
  EXPECT_EQ(reply({"history_full_backup_and_prune_oldest", "{}"}),
            nlohmann::json({{"backupCount", 0}, {"deletedVersionId", nullptr}}));
  testing::ProcessRun flag = kelvon({"--reset-all", "--full-backup-and-prune"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_EQ(flag.out, "전체 백업 완료. 백업=0개, 삭제된 버전=없음\n");
  EXPECT_EQ(flag.err, "");
  EXPECT_EQ(versions("notes.txt").size(), 2u);
  EXPECT_EQ(versions("cover.psd").size(), 1u);

  // The original text is put back and checkpointed; the cover changes on disk.
  testing::put(work() / "notes.txt", "the original text");
  nlohmann::json restored = checkpoint("notes.txt");
  testing::put(work() / "cover.psd", "cover bytes, second state");
  flag = kelvon({"--full-backup-and-prune"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_EQ(flag.out, "전체 백업 완료. 백업=1개, 삭제된 버전=" + original["id"].get<std::string>() + "\n");
  const std::vector<std::string> notes = versions("notes.txt");
  EXPECT_EQ(notes.size(), 2u);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), original["id"]), 0);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), edited["id"]), 1);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), restored["id"]), 1);
  EXPECT_EQ(versions("cover.psd").size(), 2u);

  // Nothing is left to copy or to prune.
  EXPECT_EQ(reply({"history_full_backup_and_prune_oldest", "{}"}),
            nlohmann::json({{"backupCount", 0}, {"deletedVersionId", nullptr}}));

  nlohmann::json activity = reply({"activity_list", "{}"});
  size_t full_backups = 0;
  for (const auto& entry : activity) {
    if (entry["kind"] == "history.checkpoint" && entry["meta"].value("fullBackup", false)) ++full_backups;
  }
  EXPECT_EQ(full_backups, 1u);
}

// The drive folder the user picked, replaced by a link to another folder holding a
// file of the same name: the checkpoint is refused and records nothing.
TEST_F(KelvoInvokeBackup, ACheckpointInADriveFolderReplacedByALinkIsRefused) {
  const std::string drive = add_local_drive();
  testing::put(work() / "cover.psd", "cover bytes");
  const std::string args = nlohmann::json({{"driveId", drive}, {"fileName", "cover.psd"}}).dump();
  reply({"history_create_user_checkpoint", args});
  fs::rename(work(), home_.path() / "moved");
  testing::put(home_.path() / "outside/cover.psd", "OUTSIDE bytes");
  fs::create_directory_symlink(home_.path() / "outside", work());

  testing::ProcessRun r = invoke({"history_create_user_checkpoint", args});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "invalid_path\n");
  nlohmann::json history = reply({"get_local_history", args});
  ASSERT_TRUE(history.contains("history")) << history.dump();
  EXPECT_EQ(history["history"]["versions"].size(), 1u) << "only the checkpoint before the replacement";
}

TEST_F(KelvoInvokeBackup, TheFlagOnAnEmptyDataRootBacksUpNothing) {
  testing::ProcessRun flag = kelvon({"--full-backup-and-prune"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  EXPECT_EQ(flag.out, "전체 백업 완료. 백업=0개, 삭제된 버전=없음\n");
  EXPECT_TRUE(fs::exists(home_.path() / "data/app.kelvo.desktop/KELVO/History/history_index.json"));
}

TEST_F(KelvoInvokeBackup, FixedAnswersCachesAndPresets) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"get_host_bridge_status"}, R"({"enabled":false,"liveGuardRuntimeEnabled":false,"reason":"live_guard_disabled"})"},
      {{"get_cache_size"}, R"({"cacheBytes":0,"previewBytes":0,"totalBytes":0})"},
      {{"get_live_guard_background_timing"}, R"({"tickMs":12000,"tickStableMs":30000})"},
      {{"set_live_guard_comfort_preset", R"({"preset":" Protect "})"}, "null"},
      {{"get_live_guard_background_timing"}, R"({"tickMs":8000,"tickStableMs":20000})"},
      {{"set_live_guard_comfort_preset", R"({"preset":"LARGEFILE"})"}, "null"},
      {{"get_live_guard_background_timing"}, R"({"tickMs":20000,"tickStableMs":60000})"},
      {{"history_create_live_guard_checkpoint", R"({"driveId":"d","fileName":"a.psd"})"}, ""},
  };
  for (const Case& c : cases) {
    testing::ProcessRun r = invoke(c.args);
    if (c.out.empty()) {
      EXPECT_EQ(r.exit_code, 1) << c.args[0];
      EXPECT_EQ(r.err, "live_guard_disabled\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.args[0];
  }
  testing::put(home_.path() / "data/app.kelvo.desktop/KELVO/Cache/blob.bin", std::string(64, 'c'));
  EXPECT_EQ(invoke({"clear_app_cache"}).out, "64\n");
}

// The commands this platform answers without a feature behind them: their arguments
// are read, nothing is shown, stored or changed, and the reply is null.
TEST_F(KelvoInvokeBackup, FolderChoosersAndLiveGuardSwitchesReadTheirArgumentsAndAnswerNull) {
  const fs::path prefs = home_.path() / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // standard output, or standard error when the code is 1
  };
  const Case cases[] = {
      {{"pick_history_folder"}, 0, "null"},
      {{"pick_cloud_spillover_folder"}, 0, "null"},
      {{"pick_adobe_autorecover_folder"}, 0, "null"},
      {{"set_live_guard_enabled", R"({"enabled":true})"}, 0, "null"},
      {{"set_live_guard_enabled", "{}"}, 1, "command set_live_guard_enabled missing required key enabled"},
      {{"set_live_guard_unsaved_protection_enabled", R"({"enabled":false})"}, 0, "null"},
      {{"set_live_guard_unsaved_protection_enabled", R"({"enabled":"yes"})"}, 1, ""},
      {{"live_guard_clear_recovery_pending"}, 0, "null"},
      {{"live_guard_clear_recovery_pending", R"({"dropSlot":true})"}, 0, "null"},
      {{"live_guard_clear_recovery_pending", R"({"dropSlot":"true"})"}, 1, ""},
  };
  for (const Case& c : cases) {
    testing::ProcessRun r = invoke(c.args);
    const std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.exit_code, c.code) << label << ": " << r.out << r.err;
    if (c.code == 0) EXPECT_EQ(r.out, c.out + "\n") << label;
    else if (!c.out.empty()) EXPECT_NE(r.err.find(c.out), std::string::npos) << label << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(prefs)) << "no preference was written";
}

// The developer wipe: refused without the permission, then the archive alone or
// everything the timeline and the per-file histories hold.
TEST_F(KelvoInvokeBackup, TheTimelineWipeNeedsItsPermission) {
  const std::string drive = add_local_drive();
  testing::put(work() / "cover.psd", "cover bytes");
  reply({"history_create_user_checkpoint", nlohmann::json({{"driveId", drive}, {"fileName", "cover.psd"}}).dump()});
  const fs::path root = home_.path() / "data/app.kelvo.desktop/KELVO";
  ASSERT_TRUE(fs::exists(root / "History/local"));
  const auto history_files = [&] {
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "History/local")) n += e.is_regular_file();
    return n;
  };
  const size_t kept = history_files();
  ASSERT_GT(kept, 0u);

  // A build with debug checks allows every wipe.
  if (!archive::timeline_wipe_debug_build()) {
    for (const char* args : {"{}", R"({"full":true})"}) {
      testing::ProcessRun refused = invoke({"timeline_archive_wipe_dev", args});
      EXPECT_EQ(refused.exit_code, 1) << refused.out;
      EXPECT_EQ(refused.err, "permission_denied\n");
    }
    EXPECT_EQ(history_files(), kept);
  }

  std::vector<std::string> allowed = env();
  allowed.push_back("KELVO_ALLOW_TIMELINE_WIPE=TRUE");
  auto wipe = [&](const char* args) {
    return testing::run_process({KELVO_INVOKE_PATH, "timeline_archive_wipe_dev", args}, allowed, home_.path());
  };
  testing::ProcessRun db_only = wipe(R"({"full":null})");
  EXPECT_EQ(db_only.exit_code, 0) << db_only.err;
  EXPECT_EQ(db_only.out, "null\n");
  EXPECT_EQ(history_files(), kept) << "without full the histories stay";
  EXPECT_TRUE(fs::exists(root / "Metadata/timeline_archive.db"));

  testing::ProcessRun everything = wipe(R"({"full":true})");
  EXPECT_EQ(everything.exit_code, 0) << everything.err;
  EXPECT_EQ(history_files(), 0u);
  EXPECT_TRUE(fs::is_directory(root / "History/local")) << "the layout is made again";
  EXPECT_FALSE(fs::exists(root / "History/history_index.json"));
}

}  // namespace
}  // namespace kelvo
