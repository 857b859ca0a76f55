// The programs' help on the command line, run as real processes: kelvon's --help and
// --version answer without starting and without reaching a running copy, and
// kelvo-invoke lists the commands it can run.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_names.h"

#include "app/command_registry.h"
#include "app/maintenance_flags.h"
#include "support/process_run.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::ProcessRun;

// A final newline adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string> help_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a running copy of kelvon looks like to a new launch: the lock taken and the
// socket listening, in the private temporary folder of a home of its own.
class RunningCopyStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must match the XDG_RUNTIME_DIR that kelvon() passes, or a launch would look for the lock and
    // socket elsewhere.
    const fs::path folder = home_.path() / "runtime" / "kelvo";
    fs::create_directories(folder);
    ::chmod((home_.path() / "runtime").c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    // O_CLOEXEC matters because an flock belongs to the open file description: a child that
    // inherited the descriptor would keep the lock alive after TearDown.
    lock_fd_ = ::open((folder / "kelvon.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd_, 0);
    // LOCK_NB makes a lock that is already taken fail the test at once instead of hanging it.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    // Non-blocking, so that accept4 cannot hang if a connection goes away between poll and accept.
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listen_fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "kelvon.sock").string();
    // sun_path is a small fixed array. The strict comparison leaves room for the terminating NUL
    // that the memcpy below copies too.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // From here the kernel completes connections by itself and queues them. A launch that
    // connected and has already exited can therefore still be noticed afterwards by
    // launch_connected(0).
    ASSERT_EQ(::listen(listen_fd_, 4), 0);
  }
  // Also runs when an assertion in SetUp failed; the -1 defaults then keep it from closing
  // descriptors that were never opened.
  void TearDown() override {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  // Blocks until the process has ended. The variables place its home, runtime, data, state and
  // config folders inside the temporary home.
  ProcessRun kelvon(std::vector<std::string> args) {
    args.insert(args.begin(), KELVON_PATH);
    return testing::run_process(std::move(args),
                                {"HOME=" + home_.path().string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "runtime").string(),
                                 "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_STATE_HOME=" + (home_.path() / "state").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string()},
                                home_.path());
  }

  // True when a launch connected to the stand-in within `ms` (the connection is closed).
  bool launch_connected(int ms) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not connected.
    if (::poll(&p, 1, ms) <= 0) return false;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  testing::TempFolder home_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

TEST_F(RunningCopyStandIn, HelpAndVersionAnswerWithoutReachingTheRunningCopy) {
  // The last two cases put --help behind a link and behind another flag: it must win there as
  // well.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"kelvo://open", "--help"}, {"--print-paths", "--help"}}) {
    ProcessRun help = kelvon(args);
    EXPECT_EQ(help.exit_code, 0) << args[0] << "\n" << help.err;
    // rfind with position 0 can match only at the start, so this is a "starts with" test.
    EXPECT_EQ(help.out.rfind("Usage: kelvon", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_FALSE(launch_connected(0)) << "kelvon " << args[0] << " contacted the running copy";
  }
  const std::vector<std::string> help = help_lines_of(kelvon({"--help"}).out);
  // Every maintenance flag has a line of its own that says what it does.
  for (const MaintenanceFlagHelp& flag : maintenance_flag_help()) {
    // Counting instead of stopping at the first match makes a flag listed twice fail like a
    // missing one. The space after the flag keeps it from matching a longer flag that begins the
    // same way.
    int found = 0;
    for (const std::string& line : help) {
      if (line.rfind("  " + std::string(flag.flag) + " ", 0) == 0 &&
          line.find(std::string(flag.summary)) != std::string::npos) {
        ++found;
      }
    }
    EXPECT_EQ(found, 1) << flag.flag;
  }

  ProcessRun version = kelvon({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("kelvon ") + KELVO_VERSION + "\n");
  EXPECT_FALSE(launch_connected(0));
  EXPECT_FALSE(fs::exists(home_.path() / "data")) << "--version touched the data folder";
  EXPECT_FALSE(fs::exists(home_.path() / "state"));
}

// The stand-in is what a launch does reach: a plain launch hands over to it.
TEST_F(RunningCopyStandIn, APlainLaunchDoesReachIt) {
  // kelvon() blocks until the launch exits, so it runs on another thread while this one accepts
  // the connection.
  auto launch = std::async(std::launch::async, [this] { return kelvon({"kelvo://open"}); });
  // The 20 seconds are only an upper limit, since poll returns as soon as the launch connects. The
  // connection is then closed without a reply, which the launch must report as a failure.
  EXPECT_TRUE(launch_connected(20000));
  EXPECT_NE(launch.get().exit_code, 0);  // the stand-in never answers
}

class KelvoInvokeHelp : public ::testing::Test {
 protected:
  ProcessRun invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(std::move(args),
                                {"HOME=" + home_.path().string(),
                                 "XDG_DATA_HOME=" + (home_.path() / "data").string()},
                                home_.path());
  }
  testing::TempFolder home_;
};

// The expected set comes from the command table built in this process and the listed set from the
// printed text, so help that drifts from the registry fails in either direction.
TEST_F(KelvoInvokeHelp, HelpListsEveryRegisteredCommandWithItsMode) {
  ProcessRun help = invoke({"--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: kelvo-invoke NAME [ARGS_JSON]\n", 0), 0u) << help.out;

  const CommandTable table = make_command_table();
  std::set<std::string> expected;
  for (std::string_view name : table.names()) {
    // find() can be dereferenced directly because the name was just taken from the same table.
    expected.insert(std::string(name) + " " + (table.find(name)->mode == CommandMode::async ? "async" : "sync"));
  }
  std::set<std::string> listed;
  for (const std::string& line : help_lines_of(help.out)) {
    std::istringstream words(line);
    std::string name, mode, rest;
    // A command line has exactly two spaces of indent and then two words, such as "
    // test_connection async". Deeper indents, unindented text and lines with a third word are
    // skipped. The size test has to come before line[2] is read.
    if (line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ' || !(words >> name >> mode) || (words >> rest)) {
      continue;
    }
    listed.insert(name + " " + mode);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(listed.contains("get_settings_preferences sync"));
  EXPECT_TRUE(listed.contains("test_connection async"));
  // Every command of the interface's table is answered, each in its mode.
  for (const CommandName& command : kAllCommandNames) {
    EXPECT_TRUE(listed.contains(std::string(command.name) + (command.mode == CommandMode::async ? " async" : " sync")))
        << command.name;
  }
  // With each name of the table found above, equal sizes leave no room for an extra command,
  // provided the table's names are distinct.
  EXPECT_EQ(listed.size(), kAllCommandNames.size());
  EXPECT_FALSE(fs::exists(home_.path() / "data"));
}

// Covers too few and too many arguments. The usage goes to standard error here, so a caller
// reading standard output never takes it for a result.
TEST_F(KelvoInvokeHelp, WithoutANameItPrintsTheUsageAndExitsWithTwo) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a", "{}", "extra"}}) {
    ProcessRun run = invoke(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("usage: kelvo-invoke NAME [ARGS_JSON]\n", 0), 0u) << run.err;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "data"));
}

}  // namespace
}  // namespace kelvo
