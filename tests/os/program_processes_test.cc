// Telling a running process of this program from a pid of no process or of another
// program, on real processes.
#include "os/process/program_processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace kelvo {
namespace {

// A child running `argv` (a program found on PATH); -1 when it could not start.
pid_t spawn_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProgramProcesses, OnlyARunningProcessOfThisProgramCounts) {
  EXPECT_TRUE(pid_is_running_program(::getpid()));
  EXPECT_FALSE(pid_is_running_program(0));
  EXPECT_FALSE(pid_is_running_program(-4));

  // A copy of this test program: the same executable.
  const pid_t same = ::fork();
  ASSERT_GE(same, 0);
  if (same == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(pid_is_running_program(same));
  ::kill(same, SIGKILL);
  // Ended but not yet waited for: its pid still names a process, of no program.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(same), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(pid_is_running_program(same));
  ::waitpid(same, nullptr, 0);
  EXPECT_FALSE(pid_is_running_program(same));

  // Another program under a pid.
  const pid_t other = spawn_program({"sleep", "30"});
  ASSERT_GT(other, 0);
  // posix_spawn returns once the child runs the new program.
  EXPECT_FALSE(pid_is_running_program(other));
  end_child(other);
}

// A process whose executable bears the name of one of the programs counts, whoever
// started it (each of them may write a file that names its pid); another name does not.
TEST(ProgramProcesses, EveryProgramOfTheSuiteCountsByItsExecutablesName) {
  testing::TempFolder scratch;
  struct Case {
    const char* name;
    bool counts;
  };
  for (const Case& c : {Case{"kelvon", true}, Case{"kelvo-core", true}, Case{"kelvo-invoke", true},
                        Case{"kelvo-invoke-core", true}, Case{"kelvo-invoker", false}}) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path program = scratch.path() / c.name;
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t pid = spawn_program({program.string(), "30"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid_is_running_program(pid), c.counts);
    end_child(pid);
  }
}

}  // namespace
}  // namespace kelvo
