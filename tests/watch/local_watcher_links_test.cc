// The local watcher and links: a folder of the drive swapped for a link to a folder
// outside it between the judgment of a file and its read, a file that is itself a
// link, a drive folder replaced by a link, and the same swap in a tight loop beside the
// real watcher. The outside bytes never reach a version, and a name reached through a
// link never reaches the history index.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "base/unique_fd.h"
#include "capture/delta_capture.h"
#include "support/temp_folder.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopDrive;

constexpr std::string_view kOutsideMarker = "OUTSIDE-BYTES";

// The outside bytes, as long as `size`.
std::string outside_bytes(size_t size) {
  std::string bytes(kOutsideMarker);
  bytes.resize(size, '#');
  return bytes;
}

// Whether a file below `folder` holds `marker` (every stored snapshot, chunk and
// document of the data root).
bool some_file_below_holds(const fs::path& folder, std::string_view marker) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && testing::slurp(it->path()).find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string history_index_text(const LoopDrive& drive) {
  return testing::slurp(drive.root() / "History/history_index.json");
}

// A drive with "projects/swap/f.txt" and, outside the drive, "elsewhere/f.txt" of the
// same size and time with other bytes.
struct SwapWorld {
  LoopDrive drive{testing::loop_wall_start_ms()};
  testing::TempFolder outside_root;
  fs::path outside = outside_root.path() / "elsewhere";
  fs::path swap = drive.folder / "projects/swap";
  std::string inside = std::string(4000, 'i');

  SwapWorld() {
    drive.write("projects/swap/f.txt", inside);
    testing::put(outside / "f.txt", outside_bytes(inside.size()));
    EXPECT_TRUE(testing::set_modified_to_wall(outside / "f.txt", *drive.clock));
  }
  // The folder moved aside (still inside the drive, under a name the walk passes over)
  // and a link to the outside folder put in its place.
  void swap_folder_for_link() const {
    fs::rename(swap, drive.folder / "projects/.aside");
    fs::create_directory_symlink(outside, swap);
  }
  // The file itself replaced by a link to the outside file.
  void swap_file_for_link() const {
    fs::remove(swap / "f.txt");
    fs::create_symlink(outside / "f.txt", swap / "f.txt");
  }
  void expect_nothing_from_outside() const {
    EXPECT_TRUE(drive.versions("projects/swap/f.txt").empty()) << drive.log();
    EXPECT_FALSE(some_file_below_holds(drive.root(), kOutsideMarker)) << "the outside bytes were stored";
    EXPECT_EQ(history_index_text(drive).find("projects/swap/f.txt"), std::string::npos) << history_index_text(drive);
  }
};

TEST(LocalWatcherLinks, AFolderOrFileSwappedForALinkAfterItWasJudgedGivesNoVersion) {
  enum class When { during_the_settle_wait, between_the_gate_and_the_read };
  struct Case {
    const char* label;
    When when;
    bool folder;  // the folder swapped, else the file itself
  };
  const Case cases[] = {
      {"folder, during the settle wait", When::during_the_settle_wait, true},
      {"folder, before the read", When::between_the_gate_and_the_read, true},
      {"file, during the settle wait", When::during_the_settle_wait, false},
      {"file, before the read", When::between_the_gate_and_the_read, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SwapWorld world;
    const auto swap = [&] { c.folder ? world.swap_folder_for_link() : world.swap_file_for_link(); };
    bool swapped = false;
    if (c.when == When::between_the_gate_and_the_read) {
      watch::LocalWatcherOptions options;
      options.before_read_for_testing = [&](std::string_view relative) {
        if (relative == "projects/swap/f.txt" && !swapped) {
          swapped = true;
          swap();
        }
      };
      world.drive.watcher = std::make_unique<watch::LocalWatcher>(world.drive.state, options);
    } else {
      // The first poll of the wait has seen the file in its folder; the swap comes next.
      world.drive.clock->at(watch::kLocalWatcherPause + 700ms, [&] {
        swapped = true;
        swap();
      });
    }
    for (int i = 0; i < 4; ++i) world.drive.cycle();
    EXPECT_TRUE(swapped) << world.drive.log();
    world.expect_nothing_from_outside();
  }
}

TEST(LocalWatcherLinks, AFileThatIsALinkIsNeverCapturedAndItsNeighbourIs) {
  SwapWorld world;
  fs::create_symlink(world.outside / "f.txt", world.swap / "linked.txt");
  fs::create_directory_symlink(world.outside, world.drive.folder / "linked folder");
  for (int i = 0; i < 3; ++i) world.drive.cycle();
  EXPECT_TRUE(world.drive.versions("projects/swap/linked.txt").empty());
  EXPECT_TRUE(world.drive.versions("linked folder/f.txt").empty());
  EXPECT_EQ(world.drive.versions("projects/swap/f.txt").size(), 1u) << world.drive.log();
  EXPECT_FALSE(some_file_below_holds(world.drive.root(), kOutsideMarker));
  EXPECT_EQ(history_index_text(world.drive).find("linked"), std::string::npos);
}

TEST(LocalWatcherLinks, ADriveFolderReplacedByALinkIsReportedOnceAndNothingOfItIsCaptured) {
  SwapWorld world;
  LoopDrive& drive = world.drive;
  drive.cycle();
  ASSERT_EQ(drive.versions("projects/swap/f.txt").size(), 1u) << drive.log();

  // The drive folder moved away and a link to a folder with a file of the same name put
  // at its path.
  const fs::path moved = drive.folder.parent_path() / "Work moved";
  fs::rename(drive.folder, moved);
  testing::put(world.outside / "projects/swap/f.txt", outside_bytes(5000));
  fs::create_directory_symlink(world.outside, drive.folder);
  for (int i = 0; i < 5; ++i) drive.cycle();

  EXPECT_EQ(drive.versions("projects/swap/f.txt").size(), 1u) << drive.log();
  EXPECT_FALSE(some_file_below_holds(drive.root(), kOutsideMarker));
  auto activity = activity_log_list(drive.root(), 100);
  ASSERT_TRUE(activity.ok());
  std::vector<nlohmann::json> reported;
  for (const auto& entry : activity.value()) {
    if (entry.kind == watch::kDriveFolderChangedActivity) reported.push_back(entry.meta);
  }
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (nlohmann::json{{"driveId", drive.drive_id}, {"driveName", "Work"},
                                         {"path", drive.folder.string()}}));

  // The folder put back: its files are captured again, and a later replacement is
  // reported again.
  fs::remove(drive.folder);
  fs::rename(moved, drive.folder);
  drive.write("projects/swap/f.txt", std::string(4100, 'j'));
  drive.cycle();
  EXPECT_EQ(drive.sizes("projects/swap/f.txt"), (std::vector<uint64_t>{4000, 4100})) << drive.log();
  fs::rename(drive.folder, moved);
  fs::create_directory_symlink(world.outside, drive.folder);
  drive.cycle();
  drive.cycle();
  activity = activity_log_list(drive.root(), 100);
  ASSERT_TRUE(activity.ok());
  size_t reports = 0;
  for (const auto& entry : activity.value()) reports += entry.kind == watch::kDriveFolderChangedActivity;
  EXPECT_EQ(reports, 2u);
}

TEST(LocalWatcherLinks, NestedFoldersAndNamesThatAreNotUtf8AreStillCapturedFromTheirFolders) {
  LoopDrive drive(testing::loop_wall_start_ms());
  const std::map<std::string, std::string> files = {{"a/b/c/d/deep.txt", "deep bytes"},
                                                    {"dir\xff/sub\xfe/name\xfd.txt", "not utf-8 all the way"},
                                                    {"top.txt", "at the top"}};
  for (const auto& [name, bytes] : files) drive.write(name, bytes);
  drive.cycle();
  const std::map<std::string, std::string> keys = {{"a/b/c/d/deep.txt", "a/b/c/d/deep.txt"},
                                                   {"dir\xff/sub\xfe/name\xfd.txt", "dir%FF/sub%FE/name%FD.txt"},
                                                   {"top.txt", "top.txt"}};
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(key);
    const auto versions = drive.versions(key);
    ASSERT_EQ(versions.size(), 1u) << drive.log();
    EXPECT_EQ(versions[0].content_hash, capture::content_hash_hex(files.at(name)));
  }
}

// The swap of a folder with a link, as fast as the machine goes, in another thread
// while the watcher captures the folder's file again and again: whichever way each race
// falls, no version ever holds the outside bytes.
TEST(LocalWatcherLinks, AFolderSwappedInATightLoopNeverGivesTheOutsideBytes) {
  SwapWorld world;
  LoopDrive& drive = world.drive;
  const fs::path parked = drive.folder / "projects/.parked";
  fs::create_directory_symlink(world.outside, parked);
  // The real folder, held open: written through whatever its name is meanwhile.
  const UniqueFd real(::open(world.swap.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(real.valid());

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      // "swap" and ".parked" trade places: a folder, then a link, then a folder.
      if (::renameat2(AT_FDCWD, world.swap.c_str(), AT_FDCWD, parked.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::set<std::string> written_hashes;
  const auto deadline = std::chrono::steady_clock::now() + 6s;
  uint64_t rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && rounds < 400) {
    ++rounds;
    // New bytes of the outside file's size, dated at the clock's wall reading.
    std::string bytes(world.inside.size(), static_cast<char>('a' + rounds % 26));
    bytes.replace(0, 16, "round " + std::to_string(rounds) + std::string(16, ' '), 0, 16);
    written_hashes.insert(capture::content_hash_hex(bytes));
    const UniqueFd file(::openat(real.get(), "f.txt", O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    ASSERT_EQ(::write(file.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const int64_t ns = drive.clock->wall_ms() * 1'000'000;
    const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::futimens(file.get(), times), 0);
    drive.clock->advance(3s);  // past the gate's interval
    drive.cycle();
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), rounds);

  written_hashes.insert(capture::content_hash_hex(world.inside));
  for (const auto& v : drive.versions("projects/swap/f.txt")) {
    ASSERT_TRUE(v.content_hash.has_value());
    EXPECT_EQ(written_hashes.count(*v.content_hash), 1u) << "a version holds bytes the test never wrote";
  }
  EXPECT_FALSE(some_file_below_holds(drive.root(), kOutsideMarker)) << "the outside bytes were stored";
  std::printf("[ stress ] %llu rounds, %llu swaps, %zu versions\n", static_cast<unsigned long long>(rounds),
              static_cast<unsigned long long>(swaps.load()), drive.versions("projects/swap/f.txt").size());
}

}  // namespace
}  // namespace kelvo
