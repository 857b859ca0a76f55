// The maintenance flags of kelvon: one job, one line, exit code 0 or 1.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_root.h"
#include "app/maintenance_flags.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "core/history_root.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "base/json.h"

namespace kelvo {
namespace {

struct FlagRun {
  std::optional<int> code;
  std::string out;
  std::string err;
};

FlagRun run_flags(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/kelvon");
  std::ostringstream out, err;
  FlagRun r;
  r.code = run_maintenance_flags(args, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

std::string print_paths_lines() {
  const char* home = std::getenv("HOME");
  return "HOME=" + std::string(home ? home : "") + "\nAPP_GROUP_ROOT=<none>\n";
}

TEST(MaintenanceFlags, EachFlagPrintsOneLineAndItsExitCode) {
  const std::string id_8192(8192, 'd');
  const std::string id_8193(8193, 'd');
  const std::string name_1024 = "  " + std::string(1024, 'n') + "\t";
  const std::string name_1025(1025, 'n');
  const std::string item_262145(262145, 'i');
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // empty: the line goes to standard output
  };
  const Case cases[] = {
      // "--full-backup-and-prune" works on the data root: tests/app/kelvo_invoke_backup_commands_test.cc.
      // "--reset-all" wipes the data root: ResetAllWipesTheDrivesTheLogAndTheLocalHistory.
      {{"--list-domains"}, 1, "[list-domains] error: macos_only\n"},
      {{"--register-sidebar-service"}, 1, "[register-sidebar-service] error: macos_only\n"},
      {{"--sync-launch-at-login"}, 1, "[sync-launch-at-login] error: macos_only\n"},
      // Defaults "drive_test" and "테스트" pass the checks.
      {{"--test-add-domain"}, 1, "[test-add-domain] error: macos_only\n"},
      {{"--test-add-domain", "   "}, 1, "[test-add-domain] error: invalid_input\n"},
      {{"--test-add-domain", id_8192, name_1024}, 1, "[test-add-domain] error: macos_only\n"},
      {{"--test-add-domain", id_8193}, 1, "[test-add-domain] error: invalid_input\n"},
      {{"--test-add-domain", "d", name_1025}, 1, "[test-add-domain] error: invalid_input\n"},
      {{"--test-add-domain", "d", ""}, 1, "[test-add-domain] error: macos_only\n"},
      // Defaults are empty texts: refused before anything else.
      {{"--process-queue-item"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--process-queue-item", "drive_1"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--process-queue-item", " ", "item"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--process-queue-item", id_8193, "item"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--process-queue-item", "d", item_262145}, 1, "[process-queue-item] error: invalid_input\n"},
      // Default path "/Users/Shared", no name.
      {{"--test-add-sidebar"}, 1, "[test-add-sidebar] error: macos_only\n"},
      {{"--test-add-sidebar", ""}, 1, "[test-add-sidebar] error: invalid_path\n"},
      // Control characters in ids, item names and paths (argv cannot carry a NUL).
      {{"--test-add-sidebar", "/srv/a\x1b" "b"}, 1, "[test-add-sidebar] error: invalid_path\n"},
      {{"--test-add-sidebar", "/srv/\u0085a"}, 1, "[test-add-sidebar] error: invalid_path\n"},
      {{"--process-queue-item", "d", "..\x01"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--process-queue-item", "d\x7f", "item"}, 1, "[process-queue-item] error: invalid_input\n"},
      {{"--test-add-domain", "d\x1f"}, 1, "[test-add-domain] error: invalid_input\n"},
      {{"--test-add-sidebar", "/srv/a", name_1025}, 1, "[test-add-sidebar] error: invalid_input\n"},
      {{"--test-add-sidebar", "/srv/a", "   "}, 1, "[test-add-sidebar] error: macos_only\n"},
      {{"--print-paths"}, 0, ""},
  };
  for (const Case& c : cases) {
    FlagRun r = run_flags(c.args);
    const std::string label = c.args[0] + " +" + std::to_string(c.args.size() - 1);
    ASSERT_TRUE(r.code.has_value()) << label;
    EXPECT_EQ(*r.code, c.code) << label;
    EXPECT_EQ(r.err, c.err) << label;
    if (c.code == 0) {
      EXPECT_EQ(r.out, print_paths_lines()) << label;
    } else {
      EXPECT_EQ(r.out, "") << label;
    }
  }
}

// With nothing queued on the data root (this process's private one), the drain
// processes nothing and says so.
TEST(MaintenanceFlags, ProcessQueueItemPrintsTheDrainsCount) {
  FlagRun r = run_flags({"--process-queue-item", "drive_webdav_1", "item_0123456789abcdef"});
  ASSERT_TRUE(r.code.has_value());
  EXPECT_EQ(*r.code, 0);
  EXPECT_EQ(r.out, "processed=0\nsignals=\n");
  EXPECT_EQ(r.err, "");
}

TEST(MaintenanceFlags, TheFixedOrderWinsWhereverTheFlagsStand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: "--reset-all" ran
  };
  const Case cases[] = {
      {{"--reset-all", "--list-domains"}, ""},
      {{"--sync-launch-at-login", "x", "--list-domains"}, "[list-domains] error: macos_only\n"},
      // A later flag after an earlier one is that one's parameter...
      {{"--test-add-domain", "--print-paths"}, "[test-add-domain] error: macos_only\n"},
      {{"--test-add-sidebar", "--register-sidebar-service"}, "[test-add-sidebar] error: macos_only\n"},
      // ...and an earlier flag used as a parameter still wins.
      {{"--test-add-sidebar", "--reset-all"}, ""},
      // The winner's parameters are the two arguments after it: id " " is refused.
      {{"--process-queue-item", "--test-add-domain", " "}, "[test-add-domain] error: invalid_input\n"},
      {{"--process-queue-item", "--test-add-domain", "x"}, "[test-add-domain] error: macos_only\n"},
  };
  for (const Case& c : cases) {
    FlagRun r = run_flags(c.args);
    ASSERT_TRUE(r.code.has_value()) << c.args[0];
    EXPECT_EQ(*r.code, c.err.empty() ? 0 : 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.err.empty() ? "[reset-all] 완전 초기화 완료.\n" : "");
  }
}

TEST(MaintenanceFlags, OnlyWholeArgumentsAreFlags) {
  FlagRun none = run_flags({"x--print-paths", "--print-paths=1", "--PRINT-PATHS", " --print-paths",
                            "--print-paths ", "-print-paths", "kelvo://open"});
  EXPECT_FALSE(none.code.has_value());
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");

  // The scan starts at position 0, the program path's place.
  std::ostringstream out, err;
  std::optional<int> code = run_maintenance_flags({"--list-domains"}, out, err);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.str(), "[list-domains] error: macos_only\n");
}

TEST(MaintenanceFlags, DeletedVersionIdIsWrittenAsItIs) {
  EXPECT_EQ(deleted_version_text(std::nullopt), "없음");
  EXPECT_EQ(deleted_version_text(std::string("ev_01")), "ev_01");
  EXPECT_EQ(deleted_version_text(std::string("a\"b\nc\x01버전")), "a\"b\\u{a}c\\u{1}버전");
}

// On this process's private data root: a drive, an activity entry, a history document
// and a temporary file go; an empty drive list and an empty log stay; the preferences
// are kept.
TEST(MaintenanceFlags, ResetAllWipesTheDrivesTheLogAndTheLocalHistory) {
  namespace fs = std::filesystem;
  const fs::path root = choose_data_root();
  Drive drive;
  drive.id = "drive_local_1";
  drive.name = "Work";
  drive.type = "local";
  drive.local_mount_path = "/tmp";
  DrivesFile drives;
  drives.drives = {drive};
  ASSERT_TRUE(drives_json_write(root, kDrivesFileRel, drives).ok());
  auto before = load_drives(root);
  ASSERT_TRUE(before.ok());
  ASSERT_EQ(before->size(), 1u);
  testing::put(root / "Logs/activity.json", R"([{"id":"a1","kind":"drive.added","timestampMs":1}])");
  testing::put(root / "History/local/d/f/history.json", "{}");
  testing::put(root / "History/tmp/t", "t");
  testing::put(root / "Metadata/app_preferences.json", R"({"uiLocale":"en"})");

  FlagRun r = run_flags({"--reset-all"});
  ASSERT_TRUE(r.code.has_value());
  EXPECT_EQ(*r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[reset-all] 완전 초기화 완료.\n");
  EXPECT_EQ(r.err, "");
  auto left = load_drives(root);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(testing::slurp(root / "Logs/activity.json").find("drive.added"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(root / "Logs/activity.json"));
  EXPECT_FALSE(fs::exists(root / "History/local/d"));
  EXPECT_FALSE(fs::exists(root / "History/tmp/t"));
  EXPECT_TRUE(fs::exists(root / "Metadata/app_preferences.json"));
}

// The real program, as a user or a script starts it, with a home of its own.
class KelvonFlags : public ::testing::Test {
 protected:
  FlagRun kelvon(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), KELVON_PATH);
    if (env.empty()) env = {"XDG_DATA_HOME=" + data().string(), "HOME=" + home_.path().string()};
    auto run = testing::run_process(std::move(args), env, home_.path());
    return FlagRun{run.exit_code == -1 ? FlagRun{}.code : run.exit_code, run.out, run.err};
  }
  std::filesystem::path data() const { return home_.path() / "data"; }
  testing::TempFolder home_;
};

TEST_F(KelvonFlags, PrintPathsGivesTheHomeAndNoApplicationGroupFolder) {
  FlagRun printed = kelvon({"--print-paths", "--sync-launch-at-login"});
  EXPECT_EQ(printed.code, 0) << printed.err;
  EXPECT_EQ(printed.out, "HOME=" + home_.path().string() + "\nAPP_GROUP_ROOT=<none>\n");
  EXPECT_EQ(printed.err, "");
  EXPECT_FALSE(std::filesystem::exists(data())) << "printing the paths creates nothing";

  FlagRun homeless = kelvon({"--print-paths"}, {"XDG_DATA_HOME=" + data().string()});
  EXPECT_EQ(homeless.code, 0) << homeless.err;
  EXPECT_EQ(homeless.out, "HOME=\nAPP_GROUP_ROOT=<none>\n");

  FlagRun failing = kelvon({"--register-sidebar-service"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, "[register-sidebar-service] error: macos_only\n");
}

// One queue item on a data root that does not exist yet: its folders are made first.
TEST_F(KelvonFlags, ProcessQueueItemLaysOutTheDataRoot) {
  FlagRun r = kelvon({"--process-queue-item", "drive_webdav_1", "item_1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "processed=0\nsignals=\n");
  const std::filesystem::path root = data() / "app.kelvo.desktop/KELVO";
  for (const char* folder : {"Cache", "Queue/Staging", "Logs", "Metadata/Items", "History/local", "History/tmp"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root / folder)) << folder;
  }
}

// An option the program does not know ends it with one line and exit code 2, before
// anything starts (no data root, no window).
TEST_F(KelvonFlags, AnUnknownOptionIsRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus-flag"}, {"kelvo://open", "-x"},
                                               {"--print-paths=1"}, {"--RESET-ALL"}}) {
    FlagRun r = kelvon(args);
    EXPECT_EQ(r.code, 2) << args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kelvon: unknown option \"" + args.back() + "\" (kelvon --help lists the options)\n");
  }
  EXPECT_FALSE(std::filesystem::exists(data()));
}

}  // namespace
}  // namespace kelvo
