/*
 * Runs local_watcher_walk(), which lists paths, and local_watcher_scan(), which fills a FolderScan
 * with keys and stat data, over temporary trees and holds both to the same rules on skipped
 * entries, depth, order and failure. Expected lists are literal, or come from
 * walk_test_reference() where the listing order itself is tested; elsewhere results with several
 * files are mostly sorted first, since that order depends on the file system.
 * local_watcher_scan_append() is checked against the matching part of a full scan. The last tests
 * cover path and drive checks that touch no files.
 */
#include "watch/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

// "p1/p2/.../pN" with N parts, the last one a file name.
std::string walk_test_chain(int parts) {
  std::string rel;
  // With 3 parts this gives "d1/d2/f3.psd". Chains of different lengths share their upper folders,
  // so several of them form one deep branch.
  for (int i = 1; i < parts; ++i) rel += "d" + std::to_string(i) + "/";
  return rel + "f" + std::to_string(parts) + ".psd";
}

std::vector<std::string> walk_relative_files(const WalkResult& walk, const fs::path& root) {
  std::vector<std::string> rel;
  for (const auto& file : walk.files) rel.push_back(file.lexically_relative(root).string());
  return rel;
}

std::vector<std::string> walk_test_scan_keys(const FolderScan& scan) {
  std::vector<std::string> keys;
  for (size_t i = 0; i < scan.size(); ++i) keys.emplace_back(scan.key(i));
  return keys;
}

// The files in listing order, each folder's entries in the order readdir gives them
// and a folder's files where the folder was met: the reference the walks must match.
void walk_test_reference(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Links are ruled out first because is_directory() and is_regular_file() follow them and would
    // report the target's type.
    if (name.starts_with('.') || name == "node_modules" || entry.is_symlink()) continue;
    if (entry.is_directory()) {
      // Recursing at once, before the next entry, puts a folder's files at the place where the
      // folder was met.
      walk_test_reference(root, entry.path(), out);
    } else if (entry.is_regular_file()) {
      out.push_back(entry.path().lexically_relative(root).string());
    }
  }
}

class FolderWalkTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& rel) const { return root_.path() / rel; }
  void file(const std::string& rel, const std::string& bytes = "x") const { testing::put(at(rel), bytes); }
  testing::TempFolder root_;
};

// Designers nest folders deeply: a file 16 or 40 parts deep is found (it was never
// captured beyond 15), and only a file beyond the limit marks the walk truncated.
TEST_F(FolderWalkTest, DeepFilesAreFoundAndOnlyTheLimitTruncates) {
  file(walk_test_chain(16));
  file(walk_test_chain(40));
  const std::vector<std::string> deep = {walk_test_chain(16), walk_test_chain(40)};
  for (const bool beyond : {false, true}) {
    SCOPED_TRACE(beyond);
    // One part more than the limit puts the file into a folder that lies exactly at the limit,
    // which is not read. The second pass keeps the earlier files, so it also shows that truncation
    // is no error and loses nothing above the limit.
    if (beyond) file(walk_test_chain(kLocalWatcherMaxDepth + 1));
    const auto walk = local_watcher_walk(root_.path(), 0, kLocalWatcherMaxDepth);
    ASSERT_TRUE(walk.ok()) << walk.error().message;
    auto found = walk_relative_files(*walk, root_.path());
    std::sort(found.begin(), found.end());
    auto expected = deep;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(walk->depth_truncated, beyond);

    FolderScan scan;
    ASSERT_TRUE(local_watcher_scan(root_.path(), scan).ok());
    auto keys = walk_test_scan_keys(scan);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(scan.depth_truncated, beyond);
    EXPECT_EQ(scan.skipped_loops, 0u);
  }
}

TEST_F(FolderWalkTest, AWalkStartedAtTheLimitOpensNothing) {
  // The folder does not exist, so an ok result proves that the depth is compared before anything
  // is opened.
  const auto walk = local_watcher_walk(root_.path() / "missing", 15, 15);
  ASSERT_TRUE(walk.ok());
  EXPECT_TRUE(walk->files.empty());
  EXPECT_EQ(walk->skipped_hidden, 0u);
  EXPECT_TRUE(walk->depth_truncated);
}

TEST_F(FolderWalkTest, HiddenAndNodeModulesEntriesAreCountedAndNotEntered) {
  file(".git/config");
  file("node_modules/pkg/index.js");
  file(".hidden.psd");
  file("art/.cache/thumb.png");
  // The name node_modules is matched with its exact case, so this folder is entered like any
  // other.
  file("Node_Modules/kept.js");
  file("art/cover.psd");
  const auto walk = local_watcher_walk(root_.path(), 0, kLocalWatcherMaxDepth);
  ASSERT_TRUE(walk.ok());
  auto files = walk_relative_files(*walk, root_.path());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Node_Modules/kept.js", "art/cover.psd"}));
  // .git, node_modules, .hidden.psd and art/.cache count once each; what lies inside the skipped
  // folders is not counted.
  EXPECT_EQ(walk->skipped_hidden, 4u);

  FolderScan scan;
  ASSERT_TRUE(local_watcher_scan(root_.path(), scan).ok());
  EXPECT_EQ(scan.skipped_hidden, 4u);
  EXPECT_EQ(scan.size(), 2u);
}

TEST_F(FolderWalkTest, LinksFifosAndSocketsAreNeitherFollowedNorCounted) {
  // The target is inside the tree, so following either link would list the same file again under a
  // second name.
  file("inside/target.psd");
  fs::create_directory_symlink(at("inside"), at("link_to_folder"));
  fs::create_symlink(at("inside/target.psd"), at("link_to_file.psd"));
  fs::create_symlink(at("nowhere"), at("dangling.psd"));
  ASSERT_EQ(::mkfifo(at("pipe.psd").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock").string();
  // sun_path is a fixed array. A strictly shorter path leaves room for the closing zero, which the
  // zeroed addr already supplies.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  const auto walk = local_watcher_walk(root_.path(), 0, kLocalWatcherMaxDepth);
  ::close(sock);
  ASSERT_TRUE(walk.ok());
  EXPECT_EQ(walk_relative_files(*walk, root_.path()), std::vector<std::string>{"inside/target.psd"});
  EXPECT_EQ(walk->skipped_hidden, 0u);
  FolderScan scan;
  ASSERT_TRUE(local_watcher_scan(root_.path(), scan).ok());
  EXPECT_EQ(walk_test_scan_keys(scan), std::vector<std::string>{"inside/target.psd"});
}

TEST_F(FolderWalkTest, BothWalksKeepTheListingOrderDepthFirst) {
  for (int i = 0; i < 40; ++i) {
    // As 7 and 40 share no factor, i * 7 % 40 takes each value from 0 to 39 once, but as 0, 7, 14
    // and so on. Forty distinct names result, created out of numeric order, and the forty files in
    // sub-folders bring the total to 80.
    file("n" + std::to_string(i * 7 % 40) + ".psd");
    file("sub" + std::to_string(i % 5) + "/deeper" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".psd");
  }
  std::vector<std::string> reference;
  walk_test_reference(root_.path(), root_.path(), reference);
  ASSERT_EQ(reference.size(), 80u);

  const auto walk = local_watcher_walk(root_.path(), 0, kLocalWatcherMaxDepth);
  ASSERT_TRUE(walk.ok());
  // Compared unsorted, since the order is what is being tested.
  EXPECT_EQ(walk_relative_files(*walk, root_.path()), reference);
  FolderScan scan;
  ASSERT_TRUE(local_watcher_scan(root_.path(), scan).ok());
  EXPECT_EQ(walk_test_scan_keys(scan), reference);
}

TEST_F(FolderWalkTest, TheScanKeepsEachFilesStatFromTheWalk) {
  file("a/one.psd", std::string(1234, 'a'));
  file("two.psd", "");
  // UTIME_OMIT leaves the access time alone. The odd nanoseconds reveal a scan that keeps whole
  // seconds only: the expected value is 1,700,000,000 times 10^9 plus 123,456,789.
  timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a/one.psd").c_str(), times, 0), 0);
  FolderScan scan;
  ASSERT_TRUE(local_watcher_scan(root_.path(), scan).ok());
  ASSERT_EQ(scan.size(), 2u);
  for (size_t i = 0; i < scan.size(); ++i) {
    struct stat st {};
    ASSERT_EQ(::lstat(at(std::string(scan.key(i))).c_str(), &st), 0);
    EXPECT_EQ(scan.files[i].size_bytes, static_cast<uint64_t>(st.st_size));
    EXPECT_EQ(scan.files[i].modified_ns, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
    EXPECT_EQ(scan.files[i].inode, st.st_ino);
  }
  // The listing order is up to the file system, so the file is picked by its key and not by
  // position.
  const ScannedFile& one = scan.files[scan.key(0) == "a/one.psd" ? 0 : 1];
  EXPECT_EQ(one.modified_ns, 1'700'000'000'123'456'789LL);
  EXPECT_EQ(one.size_bytes, 1234u);
}

// Differs from the results 0, 1 and 2 of the function below, so the parent can tell a test that
// could not run from one that failed.
constexpr int kWalkTestCannotDropPrivileges = 10;

// Run in a child as an unprivileged user (root reads every folder): exit 0 when both
// walks failed with permission_denied and the scan buffer was left empty.
int walk_as_unprivileged_user(const fs::path& root) {
  // The group is changed first, because after setuid the process would no longer be allowed to.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return kWalkTestCannotDropPrivileges;
  const auto walk = local_watcher_walk(root, 0, kLocalWatcherMaxDepth);
  if (walk.ok() || walk.error().kind != IoErrorKind::permission_denied) return 1;
  FolderScan scan;
  // Filled beforehand, so the check below shows that a failed scan empties the buffer and does not
  // merely leave it untouched.
  scan.keys = "left over";
  const auto status = local_watcher_scan(root, scan);
  if (status.ok() || !scan.keys.empty() || scan.size() != 0) return 2;
  return 0;
}

TEST_F(FolderWalkTest, OneUnreadableFolderAnywhereFailsTheWholeWalk) {
  file("a.psd");
  file("open/b.psd");
  file("open/deep/locked/c.psd");
  // Opens the way down to the locked folder for the other user; without this the walk could
  // already fail higher up and prove nothing about a deep folder. The empty name stands for the
  // root itself.
  for (const char* folder : {"", "open", "open/deep"}) fs::permissions(at(folder), fs::perms(0755));
  fs::permissions(at("open/deep/locked"), fs::perms::none);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child here, so it neither goes on with the test nor removes the temporary
  // folder the parent still uses.
  if (child == 0) ::_exit(walk_as_unprivileged_user(root_.path()));
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  // Restored before the checks below, as any of them may leave the test early and the folder would
  // stay locked.
  fs::permissions(at("open/deep/locked"), fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(wait_status));
  if (WEXITSTATUS(wait_status) == kWalkTestCannotDropPrivileges) GTEST_SKIP() << "cannot run as an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(wait_status), 0) << "1: the walk did not fail with permission_denied; 2: the scan did not";
}

TEST_F(FolderWalkTest, AppendingOneFolderMatchesThatPartOfTheFullScan) {
  file("top.psd");
  file("art/a.psd");
  file("art/sub/b.psd");
  file("art/.cache/c.psd");
  file("other/d.psd");
  FolderScan full;
  ASSERT_TRUE(local_watcher_scan(root_.path(), full).ok());
  std::vector<std::string> under_art;
  for (const auto& key : walk_test_scan_keys(full)) {
    // Taken from the full scan in its own order, so the comparison covers order as well as
    // content. The keys keep the "art/" in front, which means an appended folder's keys are
    // relative to the root too.
    if (key.starts_with("art/")) under_art.push_back(key);
  }

  FolderScan part;
  ASSERT_TRUE(local_watcher_scan_append(root_.path(), "art", part).ok());
  EXPECT_EQ(walk_test_scan_keys(part), under_art);
  // This one is art/.cache. It stays at 1 through the calls below, so asking for a skipped folder
  // directly adds nothing to the count either.
  EXPECT_EQ(part.skipped_hidden, 1u);

  // A folder the full walk never enters adds nothing; a failure leaves the buffer as it was.
  ASSERT_TRUE(local_watcher_scan_append(root_.path(), "art/.cache", part).ok());
  fs::create_directory_symlink(at("art"), at("linked"));
  ASSERT_TRUE(local_watcher_scan_append(root_.path(), "linked", part).ok());
  EXPECT_EQ(walk_test_scan_keys(part), under_art);
  // A missing folder is an error, unlike the hidden and linked ones, which succeed and add
  // nothing.
  EXPECT_FALSE(local_watcher_scan_append(root_.path(), "gone", part).ok());
  EXPECT_EQ(walk_test_scan_keys(part), under_art);
  EXPECT_EQ(part.skipped_hidden, 1u);

  FolderScan direct;
  ASSERT_TRUE(
      local_watcher_scan_append(root_.path(), "art", direct, kLocalWatcherMaxDepth, ScanReach::folder_only).ok());
  EXPECT_EQ(walk_test_scan_keys(direct), std::vector<std::string>{"art/a.psd"});
  // Without its sub-folders the call still looks at every entry directly in art, so .cache is
  // counted although sub is not entered.
  EXPECT_EQ(direct.skipped_hidden, 1u);
}

TEST_F(FolderWalkTest, AppendingAFolderAtTheDepthLimitReadsNothing) {
  constexpr uint32_t kLimit = 15;
  file(walk_test_chain(16));
  const std::string deepest = walk_test_chain(16).substr(0, walk_test_chain(16).rfind('/'));  // 15 parts
  const std::string above = deepest.substr(0, deepest.rfind('/'));                          // 14 parts
  FolderScan scan;
  // With a limit of 15, a folder of 15 parts is already too deep to read, so truncation is
  // reported without an error.
  ASSERT_TRUE(local_watcher_scan_append(root_.path(), deepest, scan, kLimit).ok());
  EXPECT_EQ(scan.size(), 0u);
  EXPECT_TRUE(scan.depth_truncated);
  scan.clear();
  // d14 may be read, but it holds only d15, which lies at the limit. No file is found, and meeting
  // that folder sets the flag.
  ASSERT_TRUE(local_watcher_scan_append(root_.path(), above, scan, kLimit).ok());
  EXPECT_EQ(scan.size(), 0u);
  EXPECT_TRUE(scan.depth_truncated);
}

TEST(RelativePathUnderRoot, StripsTheRootComponentByComponent) {
  EXPECT_EQ(relative_path_under_root("/data/drive/art/a.psd", "/data/drive"), fs::path("art/a.psd"));
  // Doubled slashes, "." parts and a closing slash on the root make no difference to the result.
  EXPECT_EQ(relative_path_under_root("/data//drive/./art/a.psd", "/data/drive/"), fs::path("art/a.psd"));
  // "drive2" begins with the text "drive" but is another component, so a plain prefix comparison
  // would wrongly accept it.
  EXPECT_EQ(relative_path_under_root("/data/drive2/a.psd", "/data/drive"), std::nullopt);
  EXPECT_EQ(relative_path_under_root("/data/Drive/a.psd", "/data/drive"), std::nullopt);
}

TEST(RelativePathUnderRoot, TriesAgainInNfcWhenTheFormsDiffer) {
  const std::string nfc = "/data/\xEC\x9E\x91\xEC\x97\x85";  // 작업 composed
  const std::string nfd =
      "/data/\xE1\x84\x8C\xE1\x85\xA1\xE1\x86\xA8\xE1\x84\x8B\xE1\x85\xA5\xE1\x86\xB8";  // decomposed
  // Tested in both directions, as either the path or the root may be the decomposed one.
  EXPECT_EQ(relative_path_under_root(nfd + "/art/a.psd", nfc), fs::path("art/a.psd"));
  EXPECT_EQ(relative_path_under_root(nfc + "/art/a.psd", nfd), fs::path("art/a.psd"));
  // The extra x makes the last component longer than the root's even in the same form, so
  // normalizing must not turn the comparison into a prefix match.
  EXPECT_EQ(relative_path_under_root(nfd + "x/a.psd", nfc), std::nullopt);
}

TEST(DriveIsWatchableLocal, NeedsTypeLocalMountedAndAFolder) {
  struct Row {
    const char* type;
    std::optional<bool> mounted;
    std::optional<std::string> folder;
    bool watchable;
  };
  // The type is compared whole and without regard to case: "LOCAL" passes and "locale" does not.
  // An unknown mounted state counts as not mounted, and an empty folder counts as none.
  const Row rows[] = {
      {"LOCAL", true, "/data/drive", true}, {"local", true, "/d", true},          {"local", std::nullopt, "/d", false},
      {"local", false, "/d", false},        {"local", true, std::nullopt, false}, {"local", true, "", false},
      {"locale", true, "/d", false},        {"webdav", true, "/d", false},
  };
  for (const Row& row : rows) {
    Drive drive;
    drive.type = row.type;
    drive.mounted = row.mounted;
    drive.local_mount_path = row.folder;
    EXPECT_EQ(drive_is_watchable_local(drive), row.watchable) << row.type << " " << row.mounted.value_or(false);
  }
}

}  // namespace
}  // namespace kelvo::watch
