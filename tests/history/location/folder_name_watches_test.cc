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
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// The folder `path` opened as a listing opens it, its watch added through it; the
// listing ends at once unless asked to end later (`listed`).
std::shared_ptr<FolderNameWatch> watch_of(FolderNameWatches& watches, const fs::path& path, bool listed = true) {
  // gtest's ASSERT macros need a function returning void, so a failed open is just recorded here
  // and the callers assert on the pointer returned. The descriptor is closed as soon as the watch
  // is added, so a watch has to go on telling names without it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto watch = watches.watch(fd);
  ::close(fd);
  // A refused watch comes back as null and is passed on as it is: the limit tests expect that
  // null.
  if (watch && listed) watch->listed();
  return watch;
}

// Keeps apart the two answers a watch can give: nullopt when it cannot tell, an empty list when
// nothing changed. It reads without taking, so a second call tells the same names again along with
// later ones.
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
  // In `expected` an empty vector means told that nothing changed, while nullopt means the watch
  // cannot tell and the folder would have to be listed again.
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, std::vector<std::string>{}},
      {"a file written", [](const fs::path& f, const fs::path&) { testing::put(f / "a.bin", "x"); },
       std::vector<std::string>{"a.bin"}},
      {"a temporary file written and removed",
       [](const fs::path& f, const fs::path&) {
         // The name came after the listing ended and is gone before the read, so the creation and
         // the removal cancel out.
         testing::put(f / "t.tmp", "x");
         fs::remove(f / "t.tmp");
       },
       std::vector<std::string>{}},
      {"a temporary file written and renamed",
       [](const fs::path& f, const fs::path&) {
         // Of the rename's two names just the new one is told: t.tmp was not there when the folder
         // was listed, so a reader holding that list has nothing to drop.
         testing::put(f / "t.tmp", "x");
         fs::rename(f / "t.tmp", f / "b.bin");
       },
       std::vector<std::string>{"b.bin"}},
      {"a file there before removed", [](const fs::path& f, const fs::path&) { fs::remove(f / "old.bin"); },
       std::vector<std::string>{"old.bin"}},
      {"a file there before removed and written again",
       [](const fs::path& f, const fs::path&) {
         // Here the removal and the creation must not cancel out: old.bin was in the listing and
         // its content is now another. It is told once although two things happened to it.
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
         // inotify reports what the kernel sees, whichever process did it; the child shows that
         // names are not merely noted by this process's own writes. It leaves by _exit, so the
         // test state copied by fork is neither flushed nor torn down twice.
         const pid_t child = ::fork();
         if (child == 0) {
           const int fd = ::open((f / "child.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
           ::_exit(fd >= 0 ? 0 : 1);
         }
         int status = 0;
         // Waiting puts the creation before the read of the changes. A failed ASSERT leaves this
         // lambda and not the test, so the comparison after it still runs.
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       std::vector<std::string>{"child.bin"}},
      {"the folder moved away", [](const fs::path& f, const fs::path& o) { fs::rename(f, o / "moved"); },
       std::nullopt},
      {"the folder replaced by another",
       [](const fs::path& f, const fs::path& o) {
         // The path names a folder again, but another one. The watch belongs to the folder that
         // was opened, so it must say it cannot tell rather than report an unchanged folder.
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
    // Both folders lie under one root, which keeps the renames between them within one file
    // system; a rename across two would fail.
    const fs::path outside = root.path() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);
    // Both files are put before the watch is added, so neither name is told unless the case itself
    // touches it.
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
  // "a" was put before this holder came, so it is told to `first` and not to `second`, though both
  // are served by the same inotify watch.
  auto second = watch_of(watches, root.path());  // the same folder: one inotify watch
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(watches.watched(), 1u);
  testing::put(root.path() / "b", "x");
  auto changes = first->changes();
  ASSERT_TRUE(changes);
  // Compared without sorting: the names must come as "a" and then "b".
  EXPECT_EQ(changes->names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b"}));
  // Moves the position of `first` past "a" and "b" alone. `second` has taken nothing, so after "c"
  // it still reads "b" and "c" where `first` reads just "c".
  first->take(changes->through);
  testing::put(root.path() / "c", "x");
  EXPECT_EQ(sorted_changes(*first), (std::vector<std::string>{"c"}));
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b", "c"}));
  // Letting one holder go must neither end the shared watch nor drop the events the other has yet
  // to take.
  first.reset();
  EXPECT_EQ(watches.watched(), 1u);
  EXPECT_EQ(sorted_changes(*second), (std::vector<std::string>{"b", "c"}));
  second.reset();
  EXPECT_EQ(watches.watched(), 0u) << "the watch goes with its last holder";
}

TEST(FolderNameWatches, AnOverflowOrMoreEventsThanKeptIsNotToldAndALaterWatchTellsAgain) {
  testing::TempFolder root;
  // Four events may be kept and five files are put below, so at least one event is too many. The
  // limit of two watches matters at the end of the test.
  FolderNameWatches watches(FolderNameWatches::Limits{.max_watches = 2, .max_events = 4});
  auto watch = watch_of(watches, root.path());
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 5; ++i) testing::put(root.path() / ("f" + std::to_string(i)), "x");
  EXPECT_FALSE(watch->changes()) << "more events than a watch keeps";
  // The first holder is still alive and its folder is the same, so this one needs no further
  // watch. It starts after the lost events and so can tell "g".
  auto later = watch_of(watches, root.path());
  ASSERT_NE(later, nullptr);
  testing::put(root.path() / "g", "x");
  EXPECT_EQ(sorted_changes(*later), (std::vector<std::string>{"g"}));
  watches.overflow_for_testing();
  EXPECT_FALSE(later->changes());
  // No more folders watched than the limit.
  testing::TempFolder a;
  testing::TempFolder b;
  // Kept in a variable so that its watch is still held on the next line: the first folder and this
  // one make two, the limit, and the third folder gets null.
  auto held = watch_of(watches, a.path());
  EXPECT_NE(held, nullptr);
  EXPECT_EQ(watch_of(watches, b.path()), nullptr);
}

// The lost events come after every one a holder was told: a holder that had taken all
// it was told cannot tell either, by the kernel's own overflow too.
TEST(FolderNameWatches, AnOverflowIsNotToldByAHolderThatHadTakenEverything) {
  testing::TempFolder root;
  FolderNameWatches watches;
  auto watch = watch_of(watches, root.path());
  ASSERT_NE(watch, nullptr);
  testing::put(root.path() / "a", "x");
  auto changes = watch->changes();
  ASSERT_TRUE(changes);
  watch->take(changes->through);
  // With "a" taken the holder has nothing left to read, yet it can still tell. The overflow that
  // follows must change this empty list into nullopt, or a reader would believe its old listing.
  EXPECT_EQ(sorted_changes(*watch), std::vector<std::string>{});
  watches.overflow_for_testing();
  EXPECT_FALSE(watch->changes());
  auto later = watch_of(watches, root.path());
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(sorted_changes(*later), std::vector<std::string>{}) << "a watch added after tells again";

  // The kernel's queue overflowed by another folder's names, nothing read meanwhile.
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // Stays 0 if the file cannot be read; the test then skips here, after the part with the made
  // overflow has already run.
  size_t limit = 0;
  if (!(limit_file >> limit) || limit > 200000) GTEST_SKIP() << "the kernel's queue is too long to fill";
  testing::TempFolder busy;
  auto busy_watch = watch_of(watches, busy.path());
  ASSERT_NE(busy_watch, nullptr);
  // Takes everything again, so that the kernel's overflow meets a holder in the same state as the
  // made one did above.
  changes = later->changes();
  ASSERT_TRUE(changes);
  later->take(changes->through);
  // With a limit of 16384 this makes 8193 rounds and 16386 events, just over the limit; the added
  // 1 also covers the half lost when an odd limit is divided. Asking for changes inside the loop
  // would empty the queue and no overflow would come.
  for (size_t i = 0; i < limit / 2 + 1; ++i) {  // two events each
    const fs::path file = busy.path() / ("f" + std::to_string(i));
    testing::put(file, "");
    fs::remove(file);
  }
  // No name changed in this holder's folder, but the folders share one queue and the kernel's
  // overflow event names no watch. The lost events could have been about this folder too, so both
  // holders must fail to tell.
  EXPECT_FALSE(later->changes());
  EXPECT_FALSE(busy_watch->changes());
}

// A name created before the listing ended may be in it: it is told even when it is gone
// again; one created after the listing and gone again is not.
TEST(FolderNameWatches, ANameTheListingMayHaveReadIsToldThoughCreatedAndRemoved) {
  struct Case {
    const char* what;
    bool listed_before;  // the listing ended before the name was created
    // Looked at just when `listed_before` is false; with both false the listing is left open to
    // the end.
    bool listed_at_all;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"created and removed after the listing", true, true, std::vector<std::string>{}},
      {"created during the listing, removed after", false, true, std::vector<std::string>{"t.bin"}},
      {"no listing told to have ended", false, false, std::vector<std::string>{"t.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempFolder root;
    FolderNameWatches watches;
    auto watch = watch_of(watches, root.path(), /*listed=*/false);
    ASSERT_NE(watch, nullptr);
    if (c.listed_before) watch->listed();
    testing::put(root.path() / "t.bin", "x");
    // The name is created while the listing may still be reading, and the listing ends before the
    // removal. What decides is the moment of creation: by the time t.bin goes, the list may
    // already hold it.
    if (!c.listed_before && c.listed_at_all) watch->listed();
    fs::remove(root.path() / "t.bin");
    EXPECT_EQ(sorted_changes(*watch), c.expected);
  }
}

// A folder moved away and back: its holders before cannot tell, one added after can.
TEST(FolderNameWatches, AFolderMovedAwayAndBackIsToldByAWatchAddedAfter) {
  testing::TempFolder root;
  const fs::path folder = root.path() / "f";
  fs::create_directories(folder);
  FolderNameWatches watches;
  auto before = watch_of(watches, folder);
  ASSERT_NE(before, nullptr);
  fs::rename(folder, root.path() / "away");
  fs::rename(root.path() / "away", folder);
  // The same folder is back under its old path, so a look at the path would find nothing amiss.
  // The move itself ends what this holder can tell.
  EXPECT_FALSE(before->changes());
  auto after = watch_of(watches, folder);
  ASSERT_NE(after, nullptr);
  testing::put(folder / "a", "x");
  EXPECT_EQ(sorted_changes(*after), std::vector<std::string>{"a"});
  // Asked again after `after` has told "a": a new watch on the same folder must not bring the old
  // holder back, as it would miss what happened in between.
  EXPECT_FALSE(before->changes());
}

// At the watch limit a folder watched already is still served; a new one is not.
TEST(FolderNameWatches, AtTheLimitAFolderWatchedAlreadyIsStillServed) {
  testing::TempFolder a;
  testing::TempFolder b;
  FolderNameWatches watches(FolderNameWatches::Limits{.max_watches = 1});
  auto first = watch_of(watches, a.path());
  ASSERT_NE(first, nullptr);
  // The limit counts folders and not holders: two holders of this folder use one watch, and the
  // count below stays at 1 after the other folder is refused.
  auto again = watch_of(watches, a.path());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(watch_of(watches, b.path()), nullptr);
  EXPECT_EQ(watches.watched(), 1u);
  testing::put(a.path() / "n", "x");
  EXPECT_EQ(sorted_changes(*again), std::vector<std::string>{"n"});
}

// The events kept for all folders are bounded: the folder keeping the most loses its.
TEST(FolderNameWatches, TheEventsKeptForAllFoldersAreBounded) {
  testing::TempFolder a;
  testing::TempFolder b;
  // Neither folder comes near 100 events by itself. Together they have 4 + 3 = 7, one more than
  // the 6 kept, so the folder with 4 gives up its events and the one with 3 keeps them.
  FolderNameWatches watches(FolderNameWatches::Limits{.max_events = 100, .max_events_kept = 6});
  auto many = watch_of(watches, a.path());
  auto few = watch_of(watches, b.path());
  ASSERT_NE(many, nullptr);
  ASSERT_NE(few, nullptr);
  // Each file made in place: one event.
  for (int i = 0; i < 4; ++i) std::ofstream(a.path() / ("f" + std::to_string(i))) << "x";
  for (int i = 0; i < 3; ++i) std::ofstream(b.path() / ("g" + std::to_string(i))) << "x";
  // The event that goes over the total belongs to this folder, the last one written to, yet it
  // must still tell its three names.
  EXPECT_EQ(sorted_changes(*few), (std::vector<std::string>{"g0", "g1", "g2"}));
  EXPECT_FALSE(many->changes());
}

// Only a file system every change of which passes through this kernel is watched.
TEST(FolderNameWatches, OnlyLocalFileSystemsAreWatched) {
  struct Case {
    const char* what;
    // The number statfs gives as a file system's type. The check takes the bare number, so the
    // network kinds are tested without mounting them.
    unsigned long type;
    bool watched;
  };
  const std::vector<Case> cases = {
      {"ext4", 0xEF53, true},         {"xfs", 0x58465342, true},     {"btrfs", 0x9123683E, true},
      {"tmpfs", 0x01021994, true},    {"nfs", 0x6969, false},        {"smb", 0x517B, false},
      {"cifs", 0xFF534D42, false},    {"smb2", 0xFE534D42, false},   {"fuse", 0x65735546, false},
      {"9p", 0x01021997, false},      {"ceph", 0x00C36400, false},   {"afs", 0x5346414F, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_watch_sees_every_change(c.type), c.watched) << c.what;
  }
  FolderNameWatches watches;
  // Goes through the whole call rather than the check alone: a folder on an unlisted file system
  // opens well and is still refused with null.
  const int fd = ::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // procfs: not on the list
  ASSERT_GE(fd, 0);
  EXPECT_EQ(watches.watch(fd), nullptr);
  ::close(fd);
}

TEST(FolderNameWatches, ItsDescriptorIsClosedOnExecAndNeverBlocks) {
  testing::TempFolder root;
  FolderNameWatches watches;
  auto watch = watch_of(watches, root.path());
  ASSERT_NE(watch, nullptr);
  // Must return at once with an empty list; on a blocking descriptor a read with nothing queued
  // would hang here.
  EXPECT_EQ(sorted_changes(*watch), std::vector<std::string>{}) << "read with nothing queued";
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The link's target is how an inotify descriptor is recognised. An entry that cannot be read
    // gives an empty path through `error` instead of throwing, and is passed over.
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++found;
    // Without this flag a program started by exec would inherit the descriptor and keep the
    // inotify instance open.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  }
  // Guards the loop: had it met no inotify descriptor, the two flag checks would not have run and
  // the test would pass with nothing checked.
  EXPECT_GE(found, 1u);
}

}  // namespace
}  // namespace kelvo::history
