/*
 * Runs small shell scripts as children of run_installer_command and checks what comes back: the
 * exit code, both captured streams, the size cap, the time limit and the error text. Each test
 * writes its own program into a TempFolder through script(), so a child's behaviour stands next to
 * the expectations about it. The last test looks for a live child by name with is_process_running.
 * Process checks read /proc, so they need Linux.
 */
#include "plugin_installers/installer_command.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "plugin_fixture.h"

extern char** environ;

namespace kelvo::plugin_installers {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// The shebang and the owner's execute permission are both needed for the file to be started by its
// path.
std::filesystem::path script(const TempFolder& temp, const std::string& name, const std::string& body) {
  const auto path = temp.path() / name;
  testing::put(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A killed process keeps its /proc entry until its parent has waited for it, so true can also mean
// a zombie.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(InstallerCommand, GivesTheOutputAndTheExitCodeOfAChild) {
  TempFolder temp;
  auto program = script(temp, "speaks", "echo \"out $1 $2\"; echo err >&2; exit 1\n");
  auto run = run_installer_command(program, {"--list", "all"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "out --list all\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->combined_text(), "out --list all\nerr\n");
}

TEST(InstallerCommand, AChildWritingMoreThanTheCapEndsAtOnceWithTheFirstMebibyte) {
  TempFolder temp;
  // 3 MiB on each stream: a runner that read only after the end would stall it.
  auto program = script(temp, "floods", "head -c 3145728 /dev/zero; head -c 3145728 /dev/zero >&2\n");
  const auto started = std::chrono::steady_clock::now();
  auto run = run_installer_command(program, {}, 20s);
  ASSERT_TRUE(run.ok()) << run.error();
  // 15 s is below the 20 s limit, so a run ended only by that limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // This is the exit code of the second head: 0 means its 3 MiB were all taken off the pipe, with
  // no broken pipe once the cap was reached.
  EXPECT_EQ(run->exit_code, 0);
  EXPECT_EQ(run->out.size(), kCommandOutputCap);
  EXPECT_EQ(run->err.size(), kCommandOutputCap);
}

TEST(InstallerCommand, AHungChildTimesOutAndIsGoneWithItsGroup) {
  TempFolder temp;
  const auto pid_file = temp.path() / "pids";
  // The script and the sleep it starts both belong to the child's group.
  auto program = script(temp, "hangs", "sleep 600 & echo \"$$ $!\" > " + pid_file.string() + "; wait\n");
  auto run = run_installer_command(program, {}, 2s);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "command_timeout");
  std::string pids = testing::slurp(pid_file);
  ASSERT_FALSE(pids.empty());
  // The file holds "<shell> <sleeper>" on one line; stoi stops at the newline after the second
  // number.
  const pid_t shell = std::stoi(pids.substr(0, pids.find(' ')));
  const pid_t sleeper = std::stoi(pids.substr(pids.find(' ') + 1));
  EXPECT_FALSE(process_exists(shell));  // reaped, not a zombie
  // The grandchild was killed with the group; init reaps it when it is gone.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_exists(sleeper) && std::chrono::steady_clock::now() < deadline) {
    std::string stat = testing::slurp("/proc/" + std::to_string(sleeper) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;  // killed, waiting for its reaper
    std::this_thread::yield();
  }
  std::string stat = testing::slurp("/proc/" + std::to_string(sleeper) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(InstallerCommand, AMissingProgramIsASpawnFailure) {
  TempFolder temp;
  auto run = run_installer_command(temp.path() / "absent", {"--list", "all"});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().starts_with("command_spawn_failed|")) << run.error();
  EXPECT_NE(run.error().find("os error"), std::string::npos);
}

TEST(InstallerCommand, StandardInputIsEmpty) {
  TempFolder temp;
  // cat returns only at end of file, so an open inherited input would hold the script until the 10
  // s limit.
  auto program = script(temp, "reads", "cat; echo done\n");
  auto run = run_installer_command(program, {}, 10s);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->out, "done\n");
}

TEST(ProcessRunning, FindsAChildByTheBaseNameOfItsArgvZeroIgnoringCase) {
  // The test's own pid keeps the name apart from children of other test processes, so the first
  // check can expect false.
  const std::string unique = "KelvoTestHost" + std::to_string(::getpid()) + ".exe";
  EXPECT_FALSE(is_process_running({unique}));
  // Backslashes are ordinary characters to Linux, so the lookup itself has to split at them to get
  // the base name.
  testing::NamedChild child("C:\\Program Files\\Adobe\\" + unique);
  std::string lower = unique;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_process_running({"Other.exe", lower}));
  // The name without the pid is only a part of the child's base name, and a part must not match.
  EXPECT_FALSE(is_process_running({"KelvoTestHost.exe"}));
}

}  // namespace
}  // namespace kelvo::plugin_installers
