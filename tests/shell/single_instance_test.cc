/*
 * Tests that one running copy of the program takes over the launches that follow it. The first to
 * acquire becomes primary and listens on a socket in the runtime folder; a later launch sends its
 * arguments and working folder there and ends. The running copy is usually a guard in the test's
 * own process, with launches made from child processes that find it through XDG_RUNTIME_DIR.
 * Received launches arrive on another thread, so the fixture keeps them under a mutex and tests
 * wait for them before reading. One helper writes raw bytes to the socket, to reach cases a proper
 * launch would not send.
 */
#include "shell/desktop/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "support/scoped_environment.h"
#include "support/temp_folder.h"
#include "support/desktop_test_support.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace kelvo::testing;

// A launch of the program: acquire with "kelvon" and the child's arguments. Exit 0 when
// handed over, 10 when it became the running copy, 1 on an error.
const ChildMode kLaunch("single-instance-launch", [] {
  std::vector<std::string> args = {"kelvon"};
  for (auto& a : own_arguments()) args.push_back(a);
  // No handler is needed: the process ends right after acquire, even when it has become the
  // running copy.
  SingleInstance guard(nullptr);
  auto role = guard.acquire(args);
  if (!role.ok()) {
    std::printf("error %s\n", role.error().c_str());
    return 1;
  }
  // 10 keeps "became the running copy" apart from both success and the error code 1, so a test
  // sees which role the child got.
  return *role == InstanceRole::handed_over ? 0 : 10;
});

// A running copy in a process of its own: prints "ready", then each launch it receives
// ("got <args joined by |> in <cwd>"), until it is killed.
const ChildMode kRunningCopy("single-instance-running", [] {
  SingleInstance guard([](std::vector<std::string> args, std::string cwd) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : "|") + a;
    std::printf("got %s in %s\n", joined.c_str(), cwd.c_str());
    // Output that does not go to a terminal is buffered in blocks. Without the flush the test,
    // which reads while this process still runs, would not see the line.
    std::fflush(stdout);
    return true;
  });
  auto role = guard.acquire({"kelvon"});
  if (!role.ok() || *role != InstanceRole::primary) return 1;
  // Printed only after acquire, so a reader of "ready" knows that launches can already be handed
  // over.
  std::printf("ready\n");
  std::fflush(stdout);
  // pause() returns after a handled signal, hence the loop.
  for (;;) ::pause();
});

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Gives each test a runtime folder of its own, so a copy of the program running on the machine is
// neither found nor disturbed.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "run";
    fs::create_directories(runtime_);
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    // Links are resolved because the received working folder is compared with this path as text.
    // The space in the name checks that it travels whole.
    work_ = fs::canonical(tmp_.path()) / "work folder";
    fs::create_directories(work_);
  }

  fs::path folder() const { return runtime_ / "kelvo"; }
  fs::path socket_path() const { return folder() / "kelvon.sock"; }

  // The handler keeps a pointer to the fixture. Guards are therefore local to the test body, where
  // they are destroyed before the fixture is.
  SingleInstance::LaunchHandler recorder() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      launches_.push_back({std::move(args), std::move(cwd)});
      changed_.notify_all();
      return true;
    };
  }
  // Waits up to 30 seconds and returns false if fewer than n have come by then. More than n also
  // counts, so a test that needs the exact launch looks at its index.
  bool wait_for_launches(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return launches_.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can read it while further launches come in.
  std::vector<Launch> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

  // Runs one launch in a child process and gives its exit code.
  int launch(const std::vector<std::string>& args, std::string* output = nullptr) {
    // The child starts in work_, which is the folder the running copy must be told about.
    auto child = ChildProcess::start("single-instance-launch", args, {}, work_);
    if (!child.ok()) {
      ADD_FAILURE() << child.error();
      // -1 is none of the codes the child mode returns, so a launch that failed to start or to end
      // matches no expected result.
      return -1;
    }
    auto code = (*child)->wait();
    if (output) *output = (*child)->output();
    if (!code) ADD_FAILURE() << "the launch did not end";
    return code.value_or(-1);
  }

  kelvo::testing::TempFolder tmp_;
  fs::path runtime_, work_;
  kelvo::testing::ScopedEnvironment env_;  // XDG_RUNTIME_DIR on runtime_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Launch> launches_;
};

// Sends `bytes` to the running copy's socket as a launch would and gives what came back.
std::string send_raw(const fs::path& socket_path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure was zeroed and one byte less than the field is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // Limits each send and receive to 30 seconds, so a running copy that hangs fails the test
  // instead of blocking it.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // An ASSERT would not compile here, since it returns without a value and this function gives a
  // string.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed connection into an error result; otherwise SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the running copy stopped reading
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // Shutting down only the writing side marks the end of the message and leaves the answer
  // readable. Reading stops when the other end closes, and also on an error or timeout, so an
  // empty string means that no answer came.
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsArgumentsAndFolderToTheRunningCopy) {
  SingleInstance guard(recorder());
  auto role = guard.acquire({"kelvon"});
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, InstanceRole::primary);
  EXPECT_TRUE(guard.is_primary());
  struct stat st;
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  // The folder must be open to its owner alone; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder() / "kelvon.lock"));
  EXPECT_TRUE(fs::is_socket(socket_path()));

  std::string output;
  // The last argument is not valid UTF-8. The launch replaces the bad byte with U+FFFD before
  // sending, so it arrives as "bad\xEF\xBF\xBD" and the launch still succeeds.
  EXPECT_EQ(launch({"kelvo://auth/callback?code=1&state=2", "two words", "caf\xC3\xA9", "bad\xFF"}, &output),
            0)
      << output;
  ASSERT_TRUE(wait_for_launches(1));
  const Launch got = launches().at(0);
  EXPECT_EQ(got.args, (std::vector<std::string>{"kelvon", "kelvo://auth/callback?code=1&state=2", "two words",
                                                "caf\xC3\xA9", "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(got.cwd, work_.string());

  // The running copy keeps serving: a third launch gets through as well.
  EXPECT_EQ(launch({"third"}), 0);
  ASSERT_TRUE(wait_for_launches(2));
  EXPECT_EQ(launches().at(1).args, (std::vector<std::string>{"kelvon", "third"}));
}

TEST_F(SingleInstanceTest, AfterReleaseTheNextLaunchBecomesTheRunningCopy) {
  SingleInstance guard(recorder());
  ASSERT_TRUE(guard.acquire({"kelvon"}).ok());
  guard.release();
  EXPECT_FALSE(guard.is_primary());
  EXPECT_FALSE(fs::exists(socket_path()));

  std::string output;
  // With the lock free again, the child becomes the running copy itself and exits with 10. The
  // released guard's handler must not hear of it, which the next check confirms.
  EXPECT_EQ(launch({"restarted"}, &output), 10) << output;
  EXPECT_TRUE(launches().empty());

  // And this process can take it back once that launch has ended.
  auto again = guard.acquire({"kelvon"});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, InstanceRole::primary);
}

TEST_F(SingleInstanceTest, ACopyThatDiedLeavesAStaleSocketThatTheNextCopyReplaces) {
  auto running = ChildProcess::start("single-instance-running");
  ASSERT_TRUE(running.ok()) << running.error();
  // Launching before this point could make the launch the running copy instead, and the test would
  // then see 10.
  ASSERT_TRUE(wait_until([&] { return (*running)->output().find("ready\n") != std::string::npos; }))
      << (*running)->output();

  // While it runs, launches go to it, also from another process than this one.
  EXPECT_EQ(launch({"to the child"}), 0);
  EXPECT_TRUE(wait_until([&] {
    return (*running)->output().find("got kelvon|to the child in " + work_.string() + "\n") != std::string::npos;
  })) << (*running)->output();

  (*running)->kill_now();
  // A killed process runs no cleanup, so the socket file stays although nobody listens on it.
  ASSERT_TRUE(fs::is_socket(socket_path()));  // left behind

  SingleInstance guard(recorder());
  auto role = guard.acquire({"kelvon"});
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(*role, InstanceRole::primary);
  // Becoming primary is not enough: this launch shows that the new copy really listens at the path
  // where the dead one's socket lay.
  EXPECT_EQ(launch({"after the crash"}), 0);
  ASSERT_TRUE(wait_for_launches(1));
  EXPECT_EQ(launches().at(0).args, (std::vector<std::string>{"kelvon", "after the crash"}));
}

TEST_F(SingleInstanceTest, MessagesThatAreNotAValidLaunchAreDroppedUnanswered) {
  SingleInstance guard(recorder());
  ASSERT_TRUE(guard.acquire({"kelvon"}).ok());

  // The argument alone fills the limit, and the JSON around it adds 10 bytes before and 12 after,
  // so the message is 22 bytes too long.
  std::string oversized = R"({"args":[")" + std::string(kInstanceMessageMaxBytes, 'a') + R"("],"cwd":""})";
  // Each entry breaks the format in its own way: not JSON, text after the object, no cwd, no
  // arguments, a relative folder, args that is not a list, invalid UTF-8, nothing at all, and too
  // long. The bad byte is refused here because a proper launch has already replaced such bytes
  // before sending.
  const std::string refused[] = {
      "not json at all",
      R"({"args":["kelvon"],"cwd":"/tmp"} trailing)",
      R"({"args":["kelvon"]})",
      R"({"args":[],"cwd":"/tmp"})",
      R"({"args":["kelvon"],"cwd":"relative/folder"})",
      R"({"args":"kelvon","cwd":"/tmp"})",
      std::string(R"({"args":["bad)") + "\xFF" + R"("],"cwd":"/tmp"})",
      "",
      oversized,
  };
  for (const auto& message : refused) {
    // Cut to 60 characters so that the oversized message does not flood a failure report.
    SCOPED_TRACE(message.substr(0, 60));
    EXPECT_EQ(send_raw(socket_path(), message), "");
  }
  // Checked after the whole list, before the valid message below adds the only launch this test
  // expects.
  EXPECT_TRUE(launches().empty());

  // A well-formed message sent the same way is answered and delivered.
  EXPECT_EQ(send_raw(socket_path(), R"({"args":["kelvon","ok"],"cwd":"/tmp"})"), "{\"ok\":true}\n");
  ASSERT_TRUE(wait_for_launches(1));
  EXPECT_EQ(launches().at(0).args, (std::vector<std::string>{"kelvon", "ok"}));
  EXPECT_EQ(launches().at(0).cwd, "/tmp");
}

}  // namespace
}  // namespace kelvo::desktop
