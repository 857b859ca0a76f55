/*
 * Drives FolderChangeMarks against a real temporary tree and checks which folders it marks for a
 * change, or which reason it gives for walking everything instead. A test normally starts with
 * armed(), which uses up the first ask, then alters the tree and compares the next take_changes()
 * with the list from marks_text(). An ask consumes the marks it returns, so the order of changes
 * and asks within a test matters. For whole sub-trees, marks_scanned_keys() passes the marks on to
 * scan_marked_folders() and shows which files a capture would reach. The overflow tests depend on
 * the kernel's queue limit, and the permission test may run its body in a forked child.
 */
#include "watch/folder_change_marks.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "watch/marked_folder_scan.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

// Appends, so writing to an existing file changes it without emptying it first. The temporary
// stream closes at the end of the statement, so the write and the close have both happened before
// a following ask.
void marks_write(const fs::path& path, std::string_view text = "x") {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Sets the modification (and access) time to `seconds` after the epoch, nothing else.
void marks_set_mtime(const fs::path& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The marks as text, sorted: "a/b" for a folder's own files, "new/*" for a whole
// sub-tree, "<root>" for the root's own files.
std::vector<std::string> marks_text(const FolderChanges& changes) {
  std::vector<std::string> out;
  for (const FolderMark& mark : changes.folders) {
    std::string text = mark.relative_folder.empty() ? "<root>" : std::string(mark.relative_folder);
    if (mark.whole_subtree) text += "/*";
    out.push_back(text);
  }
  // Sorted because the tests do not fix the order of marks; "<" sorts before letters, so "<root>"
  // comes first in expected lists. Duplicates are kept, so a folder marked twice would fail a
  // comparison.
  std::sort(out.begin(), out.end());
  return out;
}

std::set<std::string> marks_scanned_keys(const fs::path& root, const FolderChanges& changes) {
  FolderScan scan;
  EXPECT_TRUE(scan_marked_folders(root, changes.folders, scan).ok());
  std::set<std::string> keys;
  for (size_t i = 0; i < scan.size(); ++i) keys.emplace(scan.key(i));
  return keys;
}

using MarksStrings = std::vector<std::string>;

class FolderChangeMarksTest : public ::testing::Test {
 protected:
  // Leaves four folders to watch: the root, a, a/b and c. The watch counts in the tests build on
  // that number, so a folder added here changes them all.
  void SetUp() override {
    fs::create_directories(root() / "a" / "b");
    fs::create_directories(root() / "c");
    fs::create_directories(root() / ".git" / "objects");
    fs::create_directories(root() / "node_modules" / "pkg");
    fs::create_directories(outside());
    marks_write(root() / "top.txt");
    marks_write(root() / "a" / "b" / "f.txt");
  }
  fs::path root() const { return temp_.path() / "drive"; }
  // A sibling of the root in the same temporary folder, so a rename between the two is a plain
  // move within one file system and needs no copy.
  fs::path outside() const { return temp_.path() / "outside"; }

  // How many events the kernel queues for one inotify instance (0 where it cannot be read).
  static long inotify_queue_limit() {
    // Stays 0 when the file cannot be opened, which the callers take as a reason to skip.
    long queue_limit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    return queue_limit;
  }
  // Writes c/one and c/two, the two names flood_two_names() changes.
  void write_two_names() {
    marks_write(root() / "c" / "one");
    marks_write(root() / "c" / "two");
  }
  // Changes c/one and c/two in turn past the kernel's queue limit: alternating two names,
  // as the kernel folds only identical consecutive events.
  void flood_two_names(long queue_limit) {
    const fs::path one = root() / "c" / "one", two = root() / "c" / "two";
    // Both files must exist already, since utimensat creates nothing. With a limit of 16384 this
    // makes 16448 changes, and nothing may read the queue meanwhile or it would not overflow.
    for (long i = 0; i < queue_limit + 64; ++i) marks_set_mtime(i % 2 ? one : two, 1'000'000 + i);
  }

  // A watcher past its first ask, so the next ask reports changes.
  FolderChangeMarks& armed(FolderChangeMarksOptions options = {}) {
    // A second call replaces the watcher, so a reference from an earlier call must not be used
    // after it.
    marks_ = std::make_unique<FolderChangeMarks>(root(), options);
    EXPECT_EQ(marks_->take_changes().walk_everything, WalkEverythingReason::first_use);
    return *marks_;
  }

  // Declared before marks_, so the watcher is destroyed before the folder it watches.
  testing::TempFolder temp_;
  std::unique_ptr<FolderChangeMarks> marks_;
};

TEST_F(FolderChangeMarksTest, TheFirstAskWalksEverythingAndAQuietTreeMarksNothing) {
  FolderChangeMarks& marks = armed();
  // The root, a, a/b and c; the hidden folder and node_modules are not entered by the walk.
  EXPECT_EQ(marks.watch_count(), 4u);
  for (int ask = 0; ask < 3; ++ask) {
    FolderChanges quiet = marks.take_changes();
    EXPECT_FALSE(quiet.walk_all());
    EXPECT_TRUE(quiet.folders.empty());
  }
}

TEST_F(FolderChangeMarksTest, EachKindOfChangeMarksTheFoldersWhoseFilesItTouches) {
  const fs::path b = root() / "a" / "b";
  struct Case {
    const char* name;
    std::function<void()> change;
    MarksStrings expected;
  };
  // The cases share one tree and one watcher and depend on their order: "deleted" and "renamed
  // out" write f.txt again for later cases, and the permissions case needs the top.txt that the
  // move before it put into c.
  const std::vector<Case> cases = {
      {"written", [&] { marks_write(b / "f.txt", "more"); }, {"a/b"}},
      {"touched (time only)", [&] { marks_set_mtime(b / "f.txt", 1'700'000'000); }, {"a/b"}},
      {"created", [&] { marks_write(b / "new.txt"); }, {"a/b"}},
      {"deleted", [&] { fs::remove(b / "f.txt"); marks_write(b / "f.txt"); }, {"a/b"}},
      {"renamed in from outside the tree", [&] {
         marks_write(outside() / "in.txt");
         fs::rename(outside() / "in.txt", b / "in.txt");
       }, {"a/b"}},
      {"renamed out of the tree", [&] { fs::rename(b / "f.txt", outside() / "f.txt"); marks_write(b / "f.txt"); },
       {"a/b"}},
      {"moved between folders", [&] { fs::rename(root() / "top.txt", root() / "c" / "top.txt"); }, {"<root>", "c"}},
      {"permissions changed", [&] { fs::permissions(root() / "c" / "top.txt", fs::perms::owner_read); }, {"c"}},
      {"a hidden file or one in node_modules", [&] {
         // This file lies in a watched folder, so its events do arrive and must be dropped by
         // name. The other two lie in folders that have no watch.
         marks_write(b / ".f.txt.swp");
         marks_write(root() / "node_modules" / "pkg" / "index.js");
         marks_write(root() / ".git" / "objects" / "o");
       }, {}},
      {"a folder's own time", [&] { marks_set_mtime(root() / "c", 1'600'000'000); }, {}},
  };
  FolderChangeMarks& marks = armed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    FolderChanges changes = marks.take_changes();
    EXPECT_FALSE(changes.walk_all());
    EXPECT_EQ(marks_text(changes), c.expected);
    // The second ask also keeps the cases apart: a mark left over from one would otherwise turn up
    // in the next.
    EXPECT_TRUE(marks.take_changes().folders.empty()) << "a mark is reported once";
  }
}

TEST_F(FolderChangeMarksTest, ANewFolderIsWalkedWholeWithWhatWasMadeInItBeforeItsWatch) {
  FolderChangeMarks& marks = armed();
  // All of this exists before the watcher hears of the new folder.
  const fs::path n = root() / "a" / "n";
  fs::create_directories(n / "deep" / "deeper");
  marks_write(n / "f1");
  marks_write(n / "deep" / "f2");
  marks_write(n / "deep" / "deeper" / "f3");
  marks_write(n / ".hidden");

  FolderChanges changes = marks.take_changes();
  ASSERT_FALSE(changes.walk_all());
  EXPECT_EQ(marks_text(changes), MarksStrings{"a/n/*"}) << "its sub-folders are covered by the one mark";
  ASSERT_EQ(changes.folders.size(), 1u);
  // Depth counts the parts below the root, so a/n has depth 2.
  EXPECT_EQ(changes.folders[0].depth, 2u);
  // Files made before the watch existed caused no event of their own; scanning the whole sub-tree
  // is what finds them. The hidden file is under the mark as well, but the scan leaves it out.
  EXPECT_EQ(marks_scanned_keys(root(), changes),
            (std::set<std::string>{"a/n/f1", "a/n/deep/f2", "a/n/deep/deeper/f3"}));

  // The new folders are watched from now on.
  EXPECT_EQ(marks.watch_count(), 7u);
  // The four first watches plus n, deep and deeper make seven. With its own watch in place, the
  // innermost folder gets a plain mark for its files instead of another whole sub-tree.
  marks_write(n / "deep" / "deeper" / "f4");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"a/n/deep/deeper"});
}

TEST_F(FolderChangeMarksTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
  FolderChangeMarks& marks = armed();
  const fs::path b = root() / "a" / "b";
  fs::remove_all(b);
  EXPECT_TRUE(marks.take_changes().folders.empty()) << "a removal leaves nothing to capture";
  EXPECT_EQ(marks.watch_count(), 3u);

  // Removed and made again between two asks: the old watch's last events must not
  // drop the new one.
  fs::create_directories(b);
  marks_write(b / "g.txt");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"a/b/*"});
  // The removed folder and its successor share the path a/b, so events of the old watch arrive
  // when that path already means the new folder.
  fs::remove_all(b);
  fs::create_directories(b);
  marks_write(b / "h.txt");
  FolderChanges again = marks.take_changes();
  EXPECT_EQ(marks_text(again), MarksStrings{"a/b/*"});
  // g.txt went away with the earlier folder, so the scan must list h.txt alone.
  EXPECT_EQ(marks_scanned_keys(root(), again), std::set<std::string>{"a/b/h.txt"});
  EXPECT_EQ(marks.watch_count(), 4u);
  marks_write(b / "h.txt", "more");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"a/b"});
}

TEST_F(FolderChangeMarksTest, AFolderMovedInsideTheTreeIsWatchedUnderItsNewName) {
  FolderChangeMarks& marks = armed();
  fs::create_directories(root() / "a" / "b" / "sub");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"a/b/sub/*"});
  fs::rename(root() / "a" / "b", root() / "c" / "b");
  // Only the new place is marked. The old parent a is not, as no file directly in it changed.
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"c/b/*"});
  marks_write(root() / "c" / "b" / "sub" / "x");
  // The watch on sub was set under a/b/sub. Its events must now carry the new path, or the mark
  // would name a folder that is gone.
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"c/b/sub"});
  // The root, a, c, c/b and c/b/sub.
  EXPECT_EQ(marks.watch_count(), 5u);

  // Moved out of the tree and back in from outside.
  fs::rename(root() / "c" / "b", outside() / "b");
  // Written while the folder is out of the tree, so it must cause no mark now, yet be found once
  // the folder is back.
  marks_write(outside() / "b" / "sub" / "y");
  EXPECT_TRUE(marks.take_changes().folders.empty());
  // Both b and sub lose their watches on leaving, which takes five down to three.
  EXPECT_EQ(marks.watch_count(), 3u);
  fs::rename(outside() / "b", root() / "b");
  FolderChanges back = marks.take_changes();
  EXPECT_EQ(marks_text(back), MarksStrings{"b/*"});
  // y is found although its write was never marked: a folder that moves in is scanned whole,
  // whatever happened to it before.
  EXPECT_EQ(marks_scanned_keys(root(), back), (std::set<std::string>{"b/f.txt", "b/sub/x", "b/sub/y"}));
}

TEST_F(FolderChangeMarksTest, TheKernelQueueOverflowingMakesTheNextAskWalkEverything) {
  const long queue_limit = inotify_queue_limit();
  // An unreadable limit gives 0, and 64 changes would prove nothing; a very large limit would make
  // the flood take too long.
  if (queue_limit <= 0 || queue_limit > 1'000'000) GTEST_SKIP() << "queue limit " << queue_limit;
  FolderChangeMarks& marks = armed();
  write_two_names();
  flood_two_names(queue_limit);
  EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::queue_overflow);
  // The watches are set up afresh before that walk and work again.
  EXPECT_EQ(marks.watch_count(), 4u);
  // Events still queued from the flood must not come out as marks after the watches were renewed.
  EXPECT_TRUE(marks.take_changes().folders.empty());
  marks_write(root() / "a" / "b" / "f.txt", "after");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"a/b"});
}

// Runs `body` as an unprivileged user: in a child dropped to "nobody" when the test
// runs as root (root reads every folder), in the test process otherwise. The body
// describes what it saw; the tree must be reachable for that user.
std::string marks_as_unprivileged(const fs::path& tree, const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  constexpr uid_t kNobody = 65534;
  fs::create_directories(tree);
  // The unprivileged user must be able to pass through each folder above the tree. The loop stops
  // before the system's temporary folder, whose owner must not change.
  for (fs::path p = tree; p != p.root_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t child = ::fork();
  // Failures recorded by gtest in the child would not reach the parent, so the result travels back
  // as text through the pipe. The child leaves with _exit, so it runs neither the rest of the test
  // nor the fixture's clean-up on the shared folder.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string said = "could not drop privileges";
    // The user id goes last: once it is dropped, the process may no longer change its groups. If a
    // step fails the body does not run, and the text sent back fails the comparison.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) said = body();
    ssize_t ignored = ::write(pipe_fds[1], said.data(), said.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char chunk[256];
  // Reading ends when no write end is open any more, which is why the parent closes its own first.
  // Waiting for the child before reading could hang if its text filled the pipe.
  for (ssize_t got; (got = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

TEST_F(FolderChangeMarksTest, AFolderThatCannotBeWatchedForcesTheFullWalk) {
  const fs::path tree = temp_.path() / "shared";
  std::string seen = marks_as_unprivileged(tree, [&] {
    fs::create_directories(tree / "drive" / "open");
    fs::create_directories(tree / "drive" / "closed");
    fs::create_directories(tree / "drive" / "later");
    // One folder without read permission is enough to fail the set-up, and the count of 0 below
    // shows that the watches on the other folders are not kept.
    fs::permissions(tree / "drive" / "closed", fs::perms::none);
    std::string out;
    FolderChangeMarksOptions options;
    // With 2, asks one, three and five try to set up the watches. Ask four therefore still says
    // watch_failed although the folder is readable by then; ask five gives first_use and ask six
    // none, with four watches.
    options.rearm_every = 2;
    FolderChangeMarks marks(tree / "drive", options);
    for (int ask = 0; ask < 3; ++ask) {
      out += std::string(walk_everything_reason_text(marks.take_changes().walk_everything)) + " ";
    }
    out += std::to_string(marks.watch_count()) + " | ";
    // Readable again: the next attempt (every second ask) sets the watches up.
    fs::permissions(tree / "drive" / "closed", fs::perms::owner_all);
    for (int ask = 0; ask < 3; ++ask) {
      out += std::string(walk_everything_reason_text(marks.take_changes().walk_everything)) + " ";
    }
    out += std::to_string(marks.watch_count()) + " | ";
    // A watched folder that loses its read permission: the full walk would fail there.
    fs::permissions(tree / "drive" / "later", fs::perms::none);
    out += std::string(walk_everything_reason_text(marks.take_changes().walk_everything));
    fs::permissions(tree / "drive" / "later", fs::perms::owner_all);
    return out;
  });
  EXPECT_EQ(seen, "watch_failed watch_failed watch_failed 0 | watch_failed first_use none 4 | unreadable_folder");
}

TEST_F(FolderChangeMarksTest, TheRootMovedAwayOrReplacedWalksEverythingUntilItIsBack) {
  FolderChangeMarksOptions options;
  // Each ask tries again at once, so the test need not count the asks in between.
  options.rearm_every = 1;
  FolderChangeMarks& marks = armed(options);
  fs::rename(root(), outside() / "drive-moved");
  EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::root_replaced);
  EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::root_replaced);
  fs::rename(outside() / "drive-moved", root());
  // The watches are set up afresh on the returned root, so this counts as a first ask and the
  // quiet one follows it.
  EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::first_use);
  EXPECT_FALSE(marks.take_changes().walk_all());

  // A folder above the root renamed: no event reaches the root's watch.
  const fs::path parent = temp_.path() / "p";
  fs::create_directories(parent);
  fs::rename(root(), parent / "drive");
  FolderChangeMarks deep(parent / "drive", options);
  EXPECT_EQ(deep.take_changes().walk_everything, WalkEverythingReason::first_use);
  // The old watches follow the renamed folder to q/drive, while the path p/drive now names a
  // different one. Only a look at what the path names can tell.
  fs::rename(parent, temp_.path() / "q");
  fs::create_directories(parent / "drive" / "fresh");
  EXPECT_EQ(deep.take_changes().walk_everything, WalkEverythingReason::root_replaced);
  marks_write(parent / "drive" / "fresh" / "x");
  // Unlike the missing root above, the new folder was there to be watched, so the ask that
  // reported root_replaced also set up its watches and this one gives a plain mark.
  EXPECT_EQ(marks_text(deep.take_changes()), MarksStrings{"fresh"});
}

TEST_F(FolderChangeMarksTest, MoreFoldersThanTheCapFallBackToTheFullWalk) {
  FolderChangeMarksOptions options;
  // One fewer than the four folders of the tree, so each new attempt reaches the cap again.
  options.max_watches = 3;
  options.rearm_every = 1;
  FolderChangeMarks marks(root(), options);
  for (int ask = 0; ask < 3; ++ask) {
    EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::watch_limit);
    EXPECT_EQ(marks.watch_count(), 0u) << "partial watches are dropped";
  }
}

TEST_F(FolderChangeMarksTest, FoldersTheWalkDoesNotReadAreNotWatched) {
  fs::path deepest = root();
  std::vector<fs::path> levels;
  // The /= lengthens deepest itself and yields the result, so levels[0] ends in d1 and levels[13]
  // in d14.
  for (int depth = 1; depth <= 16; ++depth) levels.push_back(deepest /= "d" + std::to_string(depth));
  fs::create_directories(deepest);
  FolderChangeMarks& marks = armed();
  // The root, a, a/b, c and d1 .. d14; d15 lies at the depth limit and is not read.
  EXPECT_EQ(marks.watch_count(), 4u + 14u);
  marks_write(levels[13] / "at14");
  // This write lies in d15, which has no watch, so it must leave no mark; the single mark below
  // belongs to d14.
  marks_write(levels[14] / "at15");
  FolderChanges changes = marks.take_changes();
  ASSERT_EQ(changes.folders.size(), 1u);
  EXPECT_EQ(changes.folders[0].depth, 14u);
  EXPECT_EQ(fs::path(changes.folders[0].relative_folder).filename(), "d14");
}

TEST_F(FolderChangeMarksTest, ThePeriodicWalkAndTheCallersRequests) {
  FolderChangeMarksOptions options;
  options.full_walk_every = 3;
  FolderChangeMarks& marks = armed(options);
  std::vector<WalkEverythingReason> reasons;
  for (int ask = 0; ask < 4; ++ask) reasons.push_back(marks.take_changes().walk_everything);
  using R = WalkEverythingReason;
  // The ask inside armed() was itself a full walk, so counting starts after it: the third ask is
  // periodic, and the count begins again with the fourth.
  EXPECT_EQ(reasons, (std::vector<R>{R::none, R::none, R::periodic, R::none}));

  marks.mark_folder_again("a/b");
  marks.mark_folder_again("");
  EXPECT_EQ(marks_text(marks.take_changes()), (MarksStrings{"<root>", "a/b"}));
  // A folder that is not there cannot be marked, so the request turns into a full walk instead of
  // being lost.
  marks.mark_folder_again("no/such");
  EXPECT_EQ(marks.take_changes().walk_everything, R::asked);
  marks.distrust();
  // Distrust costs one full walk; the watches are all in place afterwards and the next ask gives
  // ordinary marks.
  EXPECT_EQ(marks.take_changes().walk_everything, R::asked);
  EXPECT_EQ(marks.watch_count(), 4u);
  marks_write(root() / "c" / "x");
  EXPECT_EQ(marks_text(marks.take_changes()), MarksStrings{"c"});
}

TEST_F(FolderChangeMarksTest, ALookBetweenAsksNamesTheFilesWrittenAndKeepsTheirMarksForTheNextAsk) {
  FolderChangeMarks& marks = armed();
  std::vector<std::string> written;
  const auto look = [&] {
    marks.look_for_written_files([&](std::string_view folder, std::string_view name) {
      std::string text(folder.empty() ? "<root>" : folder);
      text.append("|").append(name);
      // Folds repeated reports of one file, so the test does not depend on how many events a
      // single write causes.
      if (std::find(written.begin(), written.end(), text) == written.end()) written.push_back(text);
    });
  };
  marks_write(root() / "a" / "b" / "f.txt", "saved again");
  marks_write(root() / "top.txt", "saved again");
  fs::create_directories(root() / "c" / "made");       // a folder: not a written file
  marks_set_mtime(root() / "a" / "b" / "f.txt", 1000);  // attributes only: not a write
  marks_write(root() / ".git" / "objects" / "o");      // not watched
  look();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (MarksStrings{"<root>|top.txt", "a/b|f.txt"}));
  written.clear();
  look();  // read once: nothing new
  EXPECT_TRUE(written.empty());

  // The ask after the looks still marks every folder they read events of.
  EXPECT_EQ(marks_text(marks.take_changes()), (MarksStrings{"<root>", "a/b", "c/made/*"}));
  // The ask hands over the marks gathered by both looks and then forgets them, just as it does
  // without a look.
  EXPECT_TRUE(marks.take_changes().folders.empty());
}

TEST_F(FolderChangeMarksTest, EventsLostDuringALookMakeTheNextAskWalkEverything) {
  const long queue_limit = inotify_queue_limit();
  if (queue_limit <= 0 || queue_limit > 1'000'000) GTEST_SKIP() << "queue limit " << queue_limit;
  FolderChangeMarks& marks = armed();
  write_two_names();
  (void)marks.take_changes();
  // The ask before this has used up the events of creating the two files. What follows changes
  // times only, which a look does not report as writes, so heard stays 0.
  flood_two_names(queue_limit);
  size_t heard = 0;
  marks.look_for_written_files([&](std::string_view, std::string_view) { ++heard; });
  EXPECT_EQ(heard, 0u);
  // The look has already read the overflow from the queue, so it must remember the loss until this
  // ask.
  EXPECT_EQ(marks.take_changes().walk_everything, WalkEverythingReason::queue_overflow);
}

}  // namespace
}  // namespace kelvo::watch
