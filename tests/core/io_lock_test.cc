// The I/O lock of a state built for a data root, against a forked process on the same
// data root.
#include "core/io_lock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/data_locks.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

// The exit code of a forked child that tries the I/O lock of its own state on `root`:
// 0 taken, 1 busy.
int io_lock_try_in_child(const std::filesystem::path& root) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto state = make_app_state(root);
    ::_exit(state->io_lock->try_lock() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(IoLockAcrossProcesses, AStateForADataRootExcludesTheOtherProcessesOnIt) {
  testing::TempFolder root;
  auto state = make_app_state(root.path());
  EXPECT_EQ(state->root, root.path());
  EXPECT_EQ(state->io_lock->lock_file(), data_lock_file(root.path(), "io"));
  {
    auto guard = state->io_lock->lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(io_lock_try_in_child(root.path()), 1);
    testing::TempFolder other_root;
    EXPECT_EQ(io_lock_try_in_child(other_root.path()), 0) << "another data root has a lock of its own";
  }
  EXPECT_EQ(io_lock_try_in_child(root.path()), 0);

  // A lock of this process only does not exclude anyone else.
  IoLock local;
  auto held = local.lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(io_lock_try_in_child(root.path()), 0);
}

TEST(IoLockAcrossProcesses, ALockFileThatCannotBeLockedGivesAnEmptyGuard) {
  testing::TempFolder root;
  std::filesystem::create_directories(data_lock_file(root.path(), "io"));  // a folder in its place
  IoLock lock(data_lock_file(root.path(), "io"));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lock.lock());
  EXPECT_FALSE(lock.try_lock());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[io-lock] cannot lock"), std::string::npos);
  EXPECT_FALSE(lock.broken());
}

}  // namespace
}  // namespace kelvo
