// The maintenance flags of kelvon: one job, one line, exit code 0 or 1.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_root.h"
#include "app/maintenance_flags.h"
#include "core/history_root.h"
#include "support/process_run.h"
#include "support/temp_folder.h"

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
  std::filesystem::path root = choose_data_root();
  return "DATA_ROOT=" + root.string() + "\nHISTORY_ROOT=" + history_root(root).string() + "\n";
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
      {{"--reset-all"}, 1, "[reset-all] error: not_supported\n"},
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
    std::string err;
  };
  const Case cases[] = {
      {{"--reset-all", "--list-domains"}, "[reset-all] error: not_supported\n"},
      {{"--sync-launch-at-login", "x", "--list-domains"}, "[list-domains] error: macos_only\n"},
      // A later flag after an earlier one is that one's parameter...
      {{"--test-add-domain", "--print-paths"}, "[test-add-domain] error: macos_only\n"},
      {{"--test-add-sidebar", "--register-sidebar-service"}, "[test-add-sidebar] error: macos_only\n"},
      // ...and an earlier flag used as a parameter still wins.
      {{"--test-add-sidebar", "--reset-all"}, "[reset-all] error: not_supported\n"},
      // The winner's parameters are the two arguments after it: id " " is refused.
      {{"--process-queue-item", "--test-add-domain", " "}, "[test-add-domain] error: invalid_input\n"},
      {{"--process-queue-item", "--test-add-domain", "x"}, "[test-add-domain] error: macos_only\n"},
  };
  for (const Case& c : cases) {
    FlagRun r = run_flags(c.args);
    ASSERT_TRUE(r.code.has_value()) << c.args[0];
    EXPECT_EQ(*r.code, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, "");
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

TEST(MaintenanceFlags, DeletedVersionIdIsWrittenInDebugForm) {
  EXPECT_EQ(deleted_version_debug_text(std::nullopt), "None");
  EXPECT_EQ(deleted_version_debug_text(std::string("v_01")), "Some(\"v_01\")");
  EXPECT_EQ(deleted_version_debug_text(std::string("a\"b\\c\nd\te\x01버전")),
            "Some(\"a\\\"b\\\\c\\nd\\te\\u{1}버전\")");
}

// The real program, as a user or a script starts it.
TEST(MaintenanceFlags, KelvonPrintsThePathsOfItsDataRoot) {
  testing::TempFolder home;
  const std::filesystem::path data = home.path() / "data";
  auto run_kelvon = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KELVON_PATH);
    auto run = testing::run_process(std::move(args),
                                    {"XDG_DATA_HOME=" + data.string(), "HOME=" + home.path().string()}, home.path());
    return FlagRun{run.exit_code == -1 ? FlagRun{}.code : run.exit_code, run.out, run.err};
  };

  const std::filesystem::path base = data / "app.kelvo.desktop";
  FlagRun fresh = run_kelvon({"--print-paths"});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "DATA_ROOT=" + (base / "KELVO").string() + "\nHISTORY_ROOT=" +
                           (base / "KELVO" / "History").string() + "\n");
  EXPECT_EQ(fresh.err, "");
  EXPECT_FALSE(std::filesystem::exists(data)) << "printing the paths creates nothing";

  // The older folder is the data root when only it exists.
  std::filesystem::create_directories(base / "KELVON");
  FlagRun legacy = run_kelvon({"--print-paths", "--sync-launch-at-login"});
  EXPECT_EQ(legacy.code, 0) << legacy.err;
  EXPECT_EQ(legacy.out, "DATA_ROOT=" + (base / "KELVON").string() + "\nHISTORY_ROOT=" +
                            (base / "KELVON" / "History").string() + "\n");

  FlagRun failing = run_kelvon({"--register-sidebar-service"});
  EXPECT_EQ(failing.code, 1);
  EXPECT_EQ(failing.out, "");
  EXPECT_EQ(failing.err, "[register-sidebar-service] error: macos_only\n");
}

}  // namespace
}  // namespace kelvo
