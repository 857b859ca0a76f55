// A launch's side of the single instance against copies that hold the lock without
// serving it as a running copy does: one that is ending as the launch reaches it, and a
// socket in the copy's place that another user listens on.
#include "os/process/launch_handover.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "support/temp_folder.h"

namespace kelvo::desktop {
namespace {

namespace fs = std::filesystem;

class LaunchHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    fs::create_directories(tmp_.path() / "run");
    ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "run").c_str(), 1);
    auto files = instance_files();
    ASSERT_TRUE(files.ok()) << files.error();
    files_ = *files;
    auto message = launch_message_text({"kelvon"});
    ASSERT_TRUE(message.ok()) << message.error();
    message_ = *message;
  }
  void TearDown() override {
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }

  // The lock, as a running copy holds it.
  UniqueFd hold_lock() {
    UniqueFd fd(::open(files_.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  }
  // A socket bound at the running copy's place, not yet listening.
  UniqueFd bound_socket() {
    UniqueFd dir_fd;
    auto addr = instance_socket_address(files_.socket, dir_fd);
    EXPECT_TRUE(addr.ok());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
    return fd;
  }

  kelvo::testing::TempFolder tmp_;
  std::optional<std::string> saved_runtime_;
  InstanceFiles files_;
  std::string message_;
};

// A copy that ends while a launch's connection waits in its queue, before it is accepted
// (the listener gone, the socket not yet closed): the connection is reset. The launch
// takes that for the copy's end, tries again, and takes the lock once it is free.
TEST_F(LaunchHandover, AConnectionResetAsTheCopyEndsIsTriedAgainUntilTheLockIsFree) {
  UniqueFd lock = hold_lock();
  UniqueFd listener = bound_socket();
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  std::optional<Result<LaunchOutcome>> outcome;
  std::thread launch([&] { outcome.emplace(take_lock_or_hand_over(files_, message_)); });
  // The launch's connection is queued: the socket reads ready.
  pollfd queued{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&queued, 1, 30000), 1) << "the launch did not connect";
  // The copy ends as release() does: the socket closed, then removed, then the lock let go.
  listener.reset();
  ::unlink(files_.socket.c_str());
  lock.reset();
  launch.join();
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  EXPECT_FALSE((*outcome)->handed_over);
  EXPECT_TRUE((*outcome)->lock.valid());
}

// Only the copy of this user's is handed a launch: a socket another user listens on (it
// could only be put there through a folder above the private one) is sent nothing, even
// when it answers as a running copy would. Making that user takes root: a process can
// only listen as another user after changing to it (a user namespace's process is still
// this user to a peer outside it).
TEST_F(LaunchHandover, ASocketAnotherUserListensOnIsNotHandedTheLaunch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  UniqueFd lock = hold_lock();
  UniqueFd listener = bound_socket();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // Nobody: listens, answers every launch as a running copy does and tells how many
    // bytes it was sent (only calls safe after fork).
    ::close(ready[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
        ::listen(listener.get(), 16) != 0) {
      (void)!::write(ready[1], "x", 1);
      ::_exit(1);
    }
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int conn = ::accept(listener.get(), nullptr, nullptr);
      if (conn < 0) continue;
      char buf[4096];
      size_t got = 0;
      for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
      if (got > 0) (void)!::write(ready[1], "m", 1);
      (void)!::write(conn, kInstanceAck.data(), kInstanceAck.size());
      ::close(conn);
    }
  }
  ::close(ready[1]);
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  if (state != 'r') {
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    ::close(ready[0]);
    GTEST_SKIP() << "cannot become another user here";
  }
  auto outcome = take_lock_or_hand_over(files_, message_);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // The child's end of the pipe is closed now: anything it told is read, then the end.
  std::string told;
  for (char c; ::read(ready[0], &c, 1) == 1;) told += c;
  ::close(ready[0]);
  ASSERT_FALSE(outcome.ok()) << "handed over to another user's socket";
  EXPECT_EQ(outcome.error(), "connection_failed");
  EXPECT_EQ(told, "") << "the launch's message was sent to it";
}

}  // namespace
}  // namespace kelvo::desktop
