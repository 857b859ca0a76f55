// A folder's names changed since it was listed, told by its watch: by this process or
// another, created, removed and moved in and out; temporary names left out; a folder
// moved or removed, an overflow or too many events not told.
#include "history/location/folder_name_watches.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// The folder `path` opened as a listing opens it, its watch added through it.
std::shared_ptr<FolderNameWatch> watch_of(FolderNameWatches& watches, const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto watch = watches.watch(fd);
  ::close(fd);
  return watch;
}

std::optional<std::vector<std::string>> sorted_changes(FolderNameWatch& watch) {
  auto changes = watch.changes();
  if (!changes) return std::nullopt;
  std::vector<std::string> names = changes->names;
  std::sort(names.begin(), names.end());
  return names;
}

using Names = std::optional<std::vector<std::string>>;

TEST(FolderNameWatches, TellsTheNamesChangedSinceTheWatchOrThatItCannot) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& outside)> change;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, std::vector<std::string>{}},
      {"a file written", [](const fs::path& f, const fs::path&) { testing::put(f / "a.bin", "x"); },
       std::vector<std::string>{"a.bin"}},
      {"a temporary file written and removed",
       [](const fs::path& f, const fs::path&) {
         testing::put(f / "t.tmp", "x");
         fs::remove(f / "t.tmp");
       },
       std::vector<std::string>{}},
      {"a temporary file written and renamed",
       [](const fs::path& f, const fs::path&) {
         testing::put(f / "t.tmp", "x");
         fs::rename(f / "t.tmp", f / "b.bin");
       },
       std::vector<std::string>{"b.bin"}},
      {"a file there before removed", [](const fs::path& f, const fs::path&) { fs::remove(f / "old.bin"); },
       std::vector<std::string>{"old.bin"}},
      {"a file there before removed and written again",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f / "old.bin");
         testing::put(f / "old.bin", "y");
       },
       std::vector<std::string>{"old.bin"}},
      {"a file there before renamed",
       [](const fs::path& f, const fs::path&) { fs::rename(f / "old.bin", f / "new.bin"); },
       std::vector<std::string>{"new.bin", "old.bin"}},
      {"a file moved in", [](const fs::path& f, const fs::path& o) { fs::rename(o / "in.bin", f / "in.bin"); },
       std::vector<std::string>{"in.bin"}},
      {"a file moved out", [](const fs::path& f, const fs::path& o) { fs::rename(f / "old.bin", o / "out.bin"); },
       std::vector<std::string>{"old.bin"}},
      {"a folder made", [](const fs::path& f, const fs::path&) { fs::create_directory(f / "sub"); },
       std::vector<std::string>{"sub"}},
      {"a file written by another process",
       [](const fs::path& f, const fs::path&) {
         const pid_t child = ::fork();
         if (child == 0) {
           const int fd = ::open((f / "child.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
           ::_exit(fd >= 0 ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       std::vector<std::string>{"child.bin"}},
      {"the folder moved away", [](const fs::path& f, const fs::path& o) { fs::rename(f, o / "moved"); },
       std::nullopt},
      {"the folder replaced by another",
       [](const fs::path& f, const fs::path& o) {
         fs::rename(f, o / "moved");
         fs::create_directory(f);
       },
       std::nullopt},
      {"the folder removed", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder root;
    const fs::path folder = root.path() / "folder";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    testing::put(folder / "old.bin", "x");
    testing::put(outside / "in.bin", "x");
    FolderNameWatches watches;
    auto watch = watch_of(watches, folder);
    ASSERT_NE(watch, nullptr);
    c.change(folder, outside);
    EXPECT_EQ(sorted_changes(*watch), c.expected);
  }
}

TEST(FolderNameWatches, ChangesTakenAreNotToldAgainAndEachHolderReadsFromItsOwnWatch) {
  testing::TempFolder root;
  FolderNameWatches watches;
  auto first = watch_of(watches, root.path());
  ASSERT_NE(first, nullptr);
  testing::put(root.path() / "a", "x");
  auto second = watch_of(watches, root.path());  // the same folder: one inotify watch
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(watches.watched(), 1u);
  testing::put(root.path() / "b", "x");
  auto changes = first->changes();
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b"}));
  first->take(changes->through);
  testing::put(root.path() / "c", "x");
  EXPECT_EQ(sorted_changes(*first), (std::vector<std::string>{"c"}));
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b", "c"}));
  first.reset();
  EXPECT_EQ(watches.watched(), 1u);
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b", "c"}));
  second.reset();
  EXPECT_EQ(watches.watched(), 0u) << "the watch goes with its last holder";
}

TEST(FolderNameWatches, AnOverflowOrMoreEventsThanKeptIsNotToldAndALaterWatchTellsAgain) {
  testing::TempFolder root;
  FolderNameWatches watches(FolderNameWatches::Limits{.max_watches = 2, .max_events = 4});
  auto watch = watch_of(watches, root.path());
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 5; ++i) testing::put(root.path() / ("f" + std::to_string(i)), "x");
  EXPECT_FALSE(watch->changes()) << "more events than a watch keeps";
  auto later = watch_of(watches, root.path());
  ASSERT_NE(later, nullptr);
  testing::put(root.path() / "g", "x");
  EXPECT_EQ(sorted_changes(*later), (std::vector<std::string>{"g"}));
  watches.overflow_for_testing();
  EXPECT_FALSE(later->changes());
  // No more folders watched than the limit.
  testing::TempFolder a;
  testing::TempFolder b;
  auto held = watch_of(watches, a.path());
  EXPECT_NE(held, nullptr);
  EXPECT_EQ(watch_of(watches, b.path()), nullptr);
}

TEST(FolderNameWatches, ItsDescriptorIsClosedOnExecAndNeverBlocks) {
  testing::TempFolder root;
  FolderNameWatches watches;
  auto watch = watch_of(watches, root.path());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(sorted_changes(*watch), std::vector<std::string>{}) << "read with nothing queued";
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  EXPECT_GE(found, 1u);
}

}  // namespace
}  // namespace kelvo::history
