// The advisory file lock between processes, with forked children as the other process.
#include "base/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `child` in a forked process and returns its exit code (-1 when it did not exit).
template <class Child>
int exit_code_of_forked(Child child) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: the child got the lock without waiting; 1: another holder had it; 2: error.
int child_try_lock(const fs::path& lock_file) {
  auto lock = FileLock::try_acquire(lock_file);
  if (!lock.ok()) return 2;
  return *lock ? 0 : 1;
}

class FileLockTest : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
  fs::path lock_file_ = dir_.path() / ".locks" / "drives.json.lock";
};

TEST_F(FileLockTest, ExcludesAnotherProcessWhileHeldAndNotAfter) {
  {
    auto held = FileLock::acquire(lock_file_);
    ASSERT_TRUE(held.ok()) << held.error().message;
    ASSERT_TRUE(*held);
    EXPECT_EQ(exit_code_of_forked([&] { return child_try_lock(lock_file_); }), 1);
  }
  EXPECT_EQ(exit_code_of_forked([&] { return child_try_lock(lock_file_); }), 0);
}

TEST_F(FileLockTest, AWaitingProcessGetsTheLockWhenTheHolderReleasesIt) {
  const fs::path marker = dir_.path() / "child-has-lock";
  // The child is forked before the lock is taken, so it holds no copy of the
  // holder's descriptor; a byte on the pipe tells it the lock is held.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char byte;
    if (::read(go[0], &byte, 1) != 1) ::_exit(3);
    auto lock = FileLock::acquire(lock_file_);
    if (!lock.ok() || !*lock) ::_exit(2);
    ::close(::open(marker.c_str(), O_CREAT | O_WRONLY, 0600));
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  auto held = FileLock::acquire(lock_file_);
  ASSERT_TRUE(held.ok() && *held);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(marker)) << "the child got the lock while it was held";
  held->release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(marker));
  ::close(go[0]);
  ::close(go[1]);
}

TEST_F(FileLockTest, TwoDescriptorsOfOneProcessExcludeEachOther) {
  // Why a lock file is only ever taken under its in-process mutex.
  auto first = FileLock::acquire(lock_file_);
  ASSERT_TRUE(first.ok() && *first);
  auto second = FileLock::try_acquire(lock_file_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
}

TEST_F(FileLockTest, CreatesAPrivateLockFileInAPrivateFolder) {
  auto held = FileLock::acquire(lock_file_);
  ASSERT_TRUE(held.ok() && *held);
  struct stat st;
  ASSERT_EQ(::stat(lock_file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(lock_file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileLockTest, RefusesWhatIsNotARegularFileOrAFolderPath) {
  fs::create_directories(lock_file_.parent_path());
  const fs::path target = dir_.path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    const fs::path p = lock_file_.parent_path() / (std::string(c.what) + ".lock");
    c.make(p);
    EXPECT_FALSE(FileLock::acquire(p).ok()) << c.what;
    EXPECT_FALSE(FileLock::try_acquire(p).ok()) << c.what;
  }
  EXPECT_FALSE(fs::exists(target)) << "a link is never followed to create its target";
  // Missing folders are made as the atomic writer makes them; a file in the way is an error.
  EXPECT_TRUE(FileLock::acquire(dir_.path() / "new" / "deeper" / ".locks" / "x.lock").ok());
  std::ofstream(dir_.path() / "plain") << "x";
  auto blocked = FileLock::acquire(dir_.path() / "plain" / ".locks" / "x.lock");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(io_error_code(blocked.error()), "path_not_found");
}

TEST_F(FileLockTest, APairedLockTakesTheMutexThenTheFileAndReleasesBoth) {
  std::mutex mutex;
  {
    auto held = ProcessFileLock::acquire(mutex, lock_file_);
    ASSERT_TRUE(held.ok() && *held);
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(exit_code_of_forked([&] { return child_try_lock(lock_file_); }), 1);
  }
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
  EXPECT_EQ(exit_code_of_forked([&] { return child_try_lock(lock_file_); }), 0);

  std::ofstream(dir_.path() / "plain") << "x";
  auto failed = ProcessFileLock::acquire(mutex, dir_.path() / "plain" / ".locks" / "x.lock");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(mutex.try_lock()) << "a failed lock leaves the mutex free";
  mutex.unlock();
}

}  // namespace
}  // namespace kelvo
