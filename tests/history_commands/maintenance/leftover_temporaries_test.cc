// The start-up removal of the temporaries a killed restore or open left in drive
// folders, on a real folder tree: exactly those go, and nothing that only looks like
// them, is no regular file, lies behind a link or belongs to a writer still at work.
#include "history_commands/maintenance/leftover_temporaries.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/commands_fixture.h"
#include "support/diagnostic_log_lines.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history_commands {
namespace {

namespace fs = std::filesystem;

constexpr int kDeadWriter = 4242;
constexpr int kLiveWriter = 4343;

bool writer_running(int pid) { return pid == kLiveWriter; }

std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (!it->is_directory(ec) || it->is_symlink()) names.insert(fs::relative(it->path(), folder).string());
  }
  return names;
}

TEST(LeftoverTemporaries, OnlyTheProgramsOwnRegularFilesOfEndedWritersGo) {
  testing::TempFolder drive;
  testing::TempFolder outside;
  const fs::path& d = drive.path();
  const std::vector<std::string> leftovers = {
      "doc.restore-tmp.4242.1765000000000",
      "art/deep/cover.restore-tmp.4242.tmp.4242.1765000000001",
      "art/deep/cover.restore-tmp.4242.tmp.4242.1765000000001.2",
      ".hidden folder/.kelvo-open-4242-3.part",
      ".kelvo-open-4242-3.tmp.4242.1765000000002",
  };
  for (const std::string& name : leftovers) testing::put(d / name, std::string(1000, 'x'));
  const std::vector<std::string> kept = {
      "doc.txt",
      "doc.restore-tmp.4343.1765000000000",                  // its writer still runs
      "doc.restore-tmp.4242.tmp.4343.1765000000001",         // its rebuild's writer still runs
      "doc.restore-tmp.4242.1765000000000.txt",              // only looks like one
      "doc.restore-tmp.42x2.1765000000000",
      ".kelvo-open-4242-3.partial",
      "notes.tmp.4242.1765000000000",                        // another writer's temporary
  };
  for (const std::string& name : kept) testing::put(d / name, "keep me");
  // Entries of a leftover's name that are no regular file, and a leftover behind a link.
  fs::create_directories(d / "folder.restore-tmp.4242.1765000000000" / "inside.txt.d");
  testing::put(outside.path() / "target.bin", "outside bytes");
  testing::put(outside.path() / "linked/doc.restore-tmp.4242.1765000000000", "outside leftover");
  fs::create_symlink(outside.path() / "target.bin", d / "link.restore-tmp.4242.1765000000000");
  fs::create_symlink(outside.path() / "linked", d / "linked folder");

  const std::vector<fs::path> removed = remove_leftover_temporaries_in(d, writer_running);

  std::set<std::string> removed_names;
  for (const fs::path& p : removed) removed_names.insert(fs::relative(p, d).string());
  EXPECT_EQ(removed_names, std::set<std::string>(leftovers.begin(), leftovers.end()));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(d / name))) << name;
  for (const std::string& name : kept) EXPECT_EQ(testing::slurp(d / name), "keep me") << name;
  EXPECT_TRUE(fs::is_directory(d / "folder.restore-tmp.4242.1765000000000"));
  EXPECT_TRUE(fs::is_symlink(d / "link.restore-tmp.4242.1765000000000"));
  EXPECT_EQ(testing::slurp(outside.path() / "target.bin"), "outside bytes");
  EXPECT_EQ(testing::slurp(outside.path() / "linked/doc.restore-tmp.4242.1765000000000"), "outside leftover");

  // Nothing more to remove the next time.
  const auto before = files_below(d);
  EXPECT_TRUE(remove_leftover_temporaries_in(d, writer_running).empty());
  EXPECT_EQ(files_below(d), before);
}

// The start-up form looks in the folders of the registered drives, each once, and
// keeps what this process is writing.
class LeftoverDriveTemporariesTest : public testing::CommandsTest {};

TEST_F(LeftoverDriveTemporariesTest, TheRegisteredDriveFoldersAreCleaned) {
  testing::TempFolder first;
  testing::TempFolder second;
  for (const fs::path& folder : {first.path(), second.path()}) {
    ok("add_drive", {{"newDrive", {{"name", folder.filename().string()}, {"type", "local"},
                                   {"localMountPath", folder.string() + "/"}}}});
  }
  // A process that has ended: its pid, waited for, names no process.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = "a.restore-tmp." + std::to_string(ended) + ".1765000000000";
  const std::string mine = "a.restore-tmp." + std::to_string(::getpid()) + ".1765000000000";
  for (const fs::path& folder : {first.path(), second.path()}) {
    testing::put(folder / "sub" / dead, "left by a killed restore");
    testing::put(folder / "sub" / mine, "a restore of this process under way");
  }

  EXPECT_EQ(leftover_temporary_folders(*env_.state),
            (std::vector<fs::path>{first.path().lexically_normal(), second.path().lexically_normal()}));
  testing::DiagnosticLogLines diagnostics(env_.state->root);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remove_leftover_drive_temporaries(*env_.state), 2u);
  // Each removal is a routine line of the diagnostic log; standard error stays quiet.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::string lines;
  for (const fs::path& folder : {first.path(), second.path()}) {
    EXPECT_FALSE(fs::exists(folder / "sub" / dead));
    EXPECT_TRUE(fs::exists(folder / "sub" / mine));
    lines += "[startup_cleanup] removed leftover temporary path=" + (folder / "sub" / dead).string() + "\n";
  }
  EXPECT_EQ(diagnostics.text(), lines);
}

}  // namespace
}  // namespace kelvo::history_commands
