/*
 * Checks that scanning only the folders named by change marks finds the same changed files as
 * scanning the whole drive. A small fixed tree first pins which files a plain mark and a subtree
 * mark yield. Then a tree on disk is altered at random, cycle by cycle: the marks are taken, both
 * scans run, and each result passes through its own change table. The two answers must agree in
 * every cycle. Nothing writes between taking the marks and scanning, so both scans see one state
 * of the tree.
 */
#include "watch/marked_folder_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "watch/folder_change_marks.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

// Opens for append, so an existing file grows instead of being replaced. The temporary stream
// closes at the end of the statement, which puts the bytes on disk before the next step. The
// parent folder must exist; a failed open goes unreported.
void scan_test_write(const fs::path& path, std::string_view text = "x") {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Copies each key into an owned string, so the set stays valid when the same FolderScan is filled
// again. A key listed twice would not show here.
std::set<std::string> scan_test_keys(const FolderScan& scan) {
  std::set<std::string> keys;
  for (size_t i = 0; i < scan.size(); ++i) keys.emplace(scan.key(i));
  return keys;
}

TEST(MarkedFolderScanTest, AFolderMarkListsOnlyItsOwnFilesAndAWholeMarkItsSubTree) {
  testing::TempFolder temp;
  const fs::path root = temp.path();
  fs::create_directories(root / "a" / "b" / "c");
  scan_test_write(root / "top");
  scan_test_write(root / "a" / "f");
  scan_test_write(root / "a" / ".hidden");
  scan_test_write(root / "a" / "b" / "g");
  scan_test_write(root / "a" / "b" / "c" / "h");
  fs::create_symlink(root / "a" / "f", root / "a" / "link");

  FolderScan scan;
  // The empty path marks the drive's root. The mark on "a" gives a/f but not a/b/g, and neither
  // the hidden file nor the symlink counts.
  const FolderMark own[] = {{"a", 1, false}, {"", 0, false}};
  ASSERT_TRUE(scan_marked_folders(root, own, scan).ok());
  EXPECT_EQ(scan_test_keys(scan), (std::set<std::string>{"a/f", "top"}));

  // The same scan object is used again: a/f and top must be gone from it, so a scan has to replace
  // the earlier result.
  const FolderMark whole[] = {{"a/b", 2, true}, {"gone", 1, false}, {"a/gone", 2, true}};
  ASSERT_TRUE(scan_marked_folders(root, whole, scan).ok()) << "vanished folders are passed over";
  EXPECT_EQ(scan_test_keys(scan), (std::set<std::string>{"a/b/g", "a/b/c/h"}));
}

// What the per-file change test of a cycle takes for a new version: a key seen for
// the first time, or a modification time later than the one remembered.
class MarkedScanChangeTable {
 public:
  std::set<std::string> changed(const FolderScan& scan) {
    std::set<std::string> out;
    for (size_t i = 0; i < scan.size(); ++i) {
      std::string key(scan.key(i));
      const int64_t mtime = scan.files[i].modified_ns;
      auto seen = seen_.find(key);
      if (seen == seen_.end() || mtime > seen->second) out.insert(key);
      // Stored even when the time went back. With 100 remembered, a file set to 50 is not
      // reported, but a later 70 is. A marked scan must therefore list backdated files too, or the
      // two tables drift apart. Keys absent from a scan stay remembered, since a marked scan lists
      // only part of the drive.
      seen_[key] = mtime;
    }
    return out;
  }

 private:
  std::map<std::string, int64_t> seen_;
};

// A scripted tree that changes at random: files written, touched forwards and back,
// created, deleted, moved, folders made with content, removed, moved; hidden files
// and node_modules written. Every cycle the full scan and the scan of the marked
// folders must find the same files changed.
TEST(MarkedFolderScanTest, TheMarkedScanFindsExactlyTheChangesOfTheFullScan) {
  testing::TempFolder temp;
  const fs::path root = temp.path() / "drive";
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  std::mt19937 random(20261216);
  // `n` must be above zero: file picks test for an empty list first, while the folder list has at
  // least the root.
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };

  std::vector<std::string> folders = {""};
  for (int i = 0; i < 12; ++i) {
    // The parent is drawn from the folders made so far, so the tree nests at random: d0 below the
    // root, then perhaps d0/d1.
    std::string folder = folders[pick(folders.size())];
    folder += (folder.empty() ? "" : "/") + std::string("d") + std::to_string(i);
    fs::create_directories(root / folder);
    folders.push_back(folder);
  }
  fs::create_directories(root / "node_modules");
  int serial = 0;
  auto all_files = [&] {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    return files;
  };
  auto all_folders = [&] {
    std::vector<fs::path> out = {root};
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && it->path().filename() != "node_modules") out.push_back(it->path());
    }
    return out;
  };
  // The running serial keeps names unique, so a later move never lands on an existing file.
  for (int i = 0; i < 40; ++i) scan_test_write(root / folders[pick(folders.size())] / ("f" + std::to_string(serial++)));

  FolderChangeMarksOptions options;
  options.full_walk_every = 0;
  FolderChangeMarks marks(root, options);
  MarkedScanChangeTable full_table, marked_table;
  FolderScan full, marked;
  int marked_cycles = 0;
  for (int cycle = 0; cycle < 150; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int operations = static_cast<int>(pick(4));
    for (int op = 0; op < operations; ++op) {
      // Both lists are read afresh for each operation, because the one before may have moved or
      // removed what they named.
      std::vector<fs::path> files = all_files();
      std::vector<fs::path> dirs = all_folders();
      const fs::path some_dir = dirs[pick(dirs.size())];
      const std::string name = "f" + std::to_string(serial++);
      switch (pick(11)) {
        case 0: if (!files.empty()) scan_test_write(files[pick(files.size())], "more"); break;
        case 1:
        case 2: if (!files.empty()) {
          // Forwards or back in time, as a restore of an older file does; with the
          // access time too (an attribute change) or alone (a modification).
          const timespec when = {::time(nullptr) - 1000 + static_cast<time_t>(pick(2000)), 0};
          // Access time comes first, modification time second. A draw of 0 gives 1000 s ago, 1999
          // gives 999 s ahead.
          const timespec times[2] = {pick(2) ? when : timespec{0, UTIME_OMIT}, when};
          ::utimensat(AT_FDCWD, files[pick(files.size())].c_str(), times, 0);
        } break;
        case 3: scan_test_write(some_dir / name); break;
        case 4: if (!files.empty()) fs::remove(files[pick(files.size())]); break;
        case 5: if (!files.empty()) fs::rename(files[pick(files.size())], some_dir / name); break;
        // The folder is filled before the marks are taken, so a plain mark on some_dir alone would
        // miss both x and inner/y.
        case 6: {
          const fs::path made = some_dir / ("n" + name);
          fs::create_directories(made / "inner");
          scan_test_write(made / "x");
          scan_test_write(made / "inner" / "y");
        } break;
        case 7: if (some_dir != root) fs::remove_all(some_dir); break;
        case 8: {
          const fs::path target = dirs[pick(dirs.size())] / ("m" + name);
          std::error_code into_itself;  // moving a folder below itself fails: fine
          if (some_dir != root) fs::rename(some_dir, target, into_itself);
        } break;
        case 9: {
          scan_test_write(outside / name);
          fs::rename(outside / name, some_dir / name);
        } break;
        // Both files are written where a mark may arise; whatever the full scan makes of them, the
        // marked scan must do the same.
        case 10:
          scan_test_write(some_dir / ("." + name));
          scan_test_write(root / "node_modules" / name);
          break;
      }
    }
    FolderChanges changes = marks.take_changes();
    ASSERT_TRUE(local_watcher_scan(root, full).ok());
    if (changes.walk_all()) {
      ASSERT_TRUE(local_watcher_scan(root, marked).ok());
    } else {
      ++marked_cycles;
      ASSERT_TRUE(scan_marked_folders(root, changes.folders, marked).ok());
    }
    std::set<std::string> by_full = full_table.changed(full);
    std::set<std::string> by_marks = marked_table.changed(marked);
    ASSERT_EQ(by_marks, by_full);
  }
  // Guards against an empty success: if cycles kept falling back to the full walk, both sides
  // would agree without the marks being tested.
  EXPECT_EQ(marked_cycles, 149) << "only the first cycle walks everything";
}

}  // namespace
}  // namespace kelvo::watch
