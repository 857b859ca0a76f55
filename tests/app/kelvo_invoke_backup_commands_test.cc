// Checkpoints, the full backup, the caches and the Live Guard settings through
// kelvo-invoke and the maintenance flag of kelvon, each call a process of its own on
// one data folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/maintenance_flags.h"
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

TEST_F(KelvoInvokeBackup, CheckpointsThenAFullBackupThatPrunesTheOldestUnprotectedVersion) {
  const std::string drive = add_local_drive();
  testing::put(work() / "cover.psd", "cover bytes");

  nlohmann::json first = reply({"history_create_user_checkpoint",
                                nlohmann::json({{"driveId", drive}, {"fileName", "cover.psd"}}).dump()});
  EXPECT_EQ(first["fileName"], "cover.psd");
  nlohmann::json manual = reply({"history_create_user_checkpoint", nlohmann::json({{"driveId", drive}}).dump()});
  EXPECT_EQ(manual["fileName"], "수동 백업");
  EXPECT_EQ(manual["reason"], "manual_backup");

  nlohmann::json status = reply({"history_get_safety_status", "{}"});
  EXPECT_EQ(status["protectedFileCount"], 2);

  // Both files are backed up again; the user's first checkpoint is the oldest version
  // that no mark protects.
  nlohmann::json backup = reply({"history_full_backup_and_prune_oldest", "{}"});
  EXPECT_EQ(backup, nlohmann::json({{"backupCount", 2}, {"deletedVersionId", first["id"]}}));

  // The maintenance flag runs the same job on the same data root.
  testing::ProcessRun flag = kelvon({"--reset-all", "--full-backup-and-prune"});
  EXPECT_EQ(flag.exit_code, 0) << flag.err;
  ASSERT_EQ(flag.out.rfind("전체 백업 완료. 백업=2개, 삭제된 버전=Some(\"", 0), 0u) << flag.out;
  EXPECT_EQ(flag.err, "");

  nlohmann::json activity = reply({"activity_list", "{}"});
  size_t full_backups = 0;
  for (const auto& entry : activity) {
    if (entry["kind"] == "history.checkpoint" && entry["meta"].value("fullBackup", false)) ++full_backups;
  }
  EXPECT_EQ(full_backups, 4u);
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
  EXPECT_EQ(flag.out, "전체 백업 완료. 백업=0개, 삭제된 버전=None\n");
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

}  // namespace
}  // namespace kelvo
