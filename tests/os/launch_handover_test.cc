// A launch's side of the single instance against copies that hold the lock without
// serving it as a running copy does: one that is ending as the launch reaches it.
#include "os/process/launch_handover.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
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

}  // namespace
}  // namespace kelvo::desktop
