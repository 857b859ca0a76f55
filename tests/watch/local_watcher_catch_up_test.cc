// The local watcher's catch-up and its pending saves, over a real drive folder, real
// captures and a scripted clock: saves made while the program was not running are
// recorded at its start, whatever their age, and a save the data volume had no room
// for stays pending, records nothing while it fails, and is recorded once the store
// works again (at once when free space comes back).
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "capture/record_local_version.h"
#include "history/index/history_index_file.h"
#include "watch/capture_retry.h"
#include "support/chunk_content.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopDrive;

// Writes `bytes` to the drive's `rel`, dated `age_s` seconds before the clock's now.
void write_aged(const LoopDrive& drive, const std::string& rel, const std::string& bytes, int64_t age_s) {
  const int64_t now = drive.clock->wall_ms();
  drive.clock->set_wall_ms(now - age_s * 1000);
  drive.write(rel, bytes);
  drive.clock->set_wall_ms(now);
}

// The catch-up entries of the activity log, newest first.
std::vector<ActivityItem> catch_up_entries(const LoopDrive& drive) {
  std::vector<ActivityItem> out;
  auto log = activity_log_list(drive.root(), 200);
  EXPECT_TRUE(log.ok());
  if (!log.ok()) return out;
  for (const ActivityItem& item : *log)
    if (item.kind == watch::kCatchUpActivity) out.push_back(item);
  return out;
}

// Stands for a restart of the program: a new watcher over the same data and drive.
void restart_watcher(LoopDrive& drive, watch::LocalWatcherOptions options = {}) {
  drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state, std::move(options));
}

TEST(LocalWatcherCatchUp, OldNewFilesGoOldestFirst) {
  testing::CaptureOrder order;
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = order.observer();
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  write_aged(drive, "later.txt", std::string(100, 'l'), 11 * 60);
  write_aged(drive, "earlier.txt", std::string(100, 'e'), 86'400);
  drive.watcher->run_cycle();
  ASSERT_EQ(drive.versions("later.txt").size(), 1u) << drive.log();
  ASSERT_EQ(drive.versions("earlier.txt").size(), 1u) << drive.log();
  EXPECT_EQ(order.names(), (std::vector<std::string>{"earlier.txt", "later.txt"}));
}

// A save made while the program was not running is recorded at its start with the
// time it was made: the version's save time is the file's modification time, its
// capture time the start's.
TEST(LocalWatcherCatchUp, AVersionRecordedLaterKeepsTheTimeItsFileWasSaved) {
  LoopDrive drive(testing::loop_wall_start_ms());
  write_aged(drive, "poster.psd", std::string(4000, 'p'), 26 * 60);
  const int64_t saved_ms = drive.clock->wall_ms() - 26 * 60 * 1000;
  drive.watcher->run_cycle();
  const auto versions = drive.versions("poster.psd");
  ASSERT_EQ(versions.size(), 1u) << drive.log();
  EXPECT_EQ(versions[0].saved_at_ms, static_cast<uint64_t>(saved_ms));
  EXPECT_GE(versions[0].timestamp_ms, static_cast<uint64_t>(drive.clock->wall_ms() - 10'000));
  EXPECT_EQ(history::version_saved_ms(versions[0]), static_cast<uint64_t>(saved_ms));
}

TEST(LocalWatcherCatchUp, SavesMadeWhileNotRunningAreRecordedOnTheFirstCycleWhateverTheirAge) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("report.docx", std::string(1000, 'a'));
  drive.write("kept.txt", std::string(500, 'k'));
  drive.cycle();
  ASSERT_EQ(drive.versions("report.docx").size(), 1u) << drive.log();
  ASSERT_EQ(drive.versions("kept.txt").size(), 1u) << drive.log();

  // The program is off for an hour; 11 minutes before it starts again one file is
  // changed and another created.
  drive.clock->advance(3600s);
  write_aged(drive, "report.docx", std::string(1400, 'b'), 11 * 60);
  write_aged(drive, "new/later.psd", std::string(800, 'n'), 11 * 60);
  testing::CaptureOrder order;
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = order.observer();
  restart_watcher(drive, std::move(options));
  drive.watcher->run_cycle();

  const auto later = drive.versions("new/later.psd");
  EXPECT_EQ(drive.sizes("report.docx"), (std::vector<uint64_t>{1000, 1400})) << drive.log();
  ASSERT_EQ(later.size(), 1u) << drive.log();
  // The unchanged file with a history is not captured again.
  EXPECT_EQ(drive.versions("kept.txt").size(), 1u) << drive.log();
  // The changed file with a history first, then the new one.
  EXPECT_EQ(order.names(), (std::vector<std::string>{"report.docx", "new/later.psd"}));

  const auto entries = catch_up_entries(drive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].meta, (nlohmann::json{{"driveId", drive.drive_id}, {"driveName", "Work"}, {"recorded", 2}}));

  // Nothing more on the next cycles, and no second catch-up entry.
  drive.cycle();
  drive.cycle();
  EXPECT_EQ(drive.versions("report.docx").size(), 2u);
  EXPECT_EQ(catch_up_entries(drive).size(), 1u);
}

TEST(LocalWatcherCatchUp, AStartWithNothingChangedRecordsNothingAndSaysNothing) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("a.txt", std::string(300, 'a'));
  drive.write("b/c.txt", std::string(400, 'c'));
  drive.cycle();
  ASSERT_EQ(drive.versions("a.txt").size(), 1u);
  ASSERT_EQ(drive.versions("b/c.txt").size(), 1u);
  drive.clock->advance(7200s);
  restart_watcher(drive);
  drive.watcher->run_cycle();
  EXPECT_EQ(drive.versions("a.txt").size(), 1u) << drive.log();
  EXPECT_EQ(drive.versions("b/c.txt").size(), 1u) << drive.log();
  // Recent saves are no catch-up, and the restart found nothing to catch up with.
  EXPECT_TRUE(catch_up_entries(drive).empty());
}

// A restart within minutes of the saves looks at every young file again. The history
// index keeps the newest 5000 items of all files: a file whose item it no longer keeps
// is still known by its own newest version, and its unchanged content records nothing.
TEST(LocalWatcherCatchUp, ARestartDoesNotRecordAgainAFileTheIndexNoLongerKeeps) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("kept/a.txt", std::string(300, 'a'));
  drive.write("kept/b.txt", std::string(400, 'b'));
  drive.cycle();
  ASSERT_EQ(drive.versions("kept/a.txt").size(), 1u) << drive.log();
  ASSERT_EQ(drive.versions("kept/b.txt").size(), 1u) << drive.log();

  // 5000 newer saves of other files push both out of the index.
  auto index = history::history_index_load(drive.root());
  ASSERT_TRUE(index.ok());
  index->recent.clear();
  const uint64_t newer = static_cast<uint64_t>(drive.clock->wall_ms()) + 1000;
  for (int i = 0; i < 5000; ++i) {
    history::RecentFileItem item;
    item.id = "ev_" + std::to_string(newer + i) + "_" + std::string(32, 'f');
    item.drive_id = drive.drive_id;
    item.file_name = "other/" + std::to_string(i) + ".txt";
    item.reason = "auto_saved";
    item.timestamp_ms = newer + i;
    index->recent.push_back(std::move(item));
  }
  ASSERT_TRUE(history::history_index_json_write(drive.root(), *index).ok());

  // Restarted two minutes later: both files are young and put to the capture again.
  drive.clock->advance(120s);
  restart_watcher(drive);
  drive.watcher->run_cycle();
  drive.cycle();
  EXPECT_EQ(drive.versions("kept/a.txt").size(), 1u) << drive.log();
  EXPECT_EQ(drive.versions("kept/b.txt").size(), 1u) << drive.log();
}

TEST(LocalWatcherCatchUp, ADriveMountedAgainCatchesUpWithWhatChangedWhileItWasAway) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("cut.prproj", std::string(1000, 'a'));
  drive.cycle();
  ASSERT_EQ(drive.versions("cut.prproj").size(), 1u);
  ASSERT_TRUE(set_drive_mounted(drive.root(), drive.drive_id, false, std::nullopt).ok());
  drive.cycle();
  drive.clock->advance(3600s);
  write_aged(drive, "cut.prproj", std::string(1500, 'b'), 30 * 60);
  ASSERT_TRUE(set_drive_mounted(drive.root(), drive.drive_id, true, std::nullopt).ok());
  drive.cycle();
  EXPECT_EQ(drive.sizes("cut.prproj"), (std::vector<uint64_t>{1000, 1500})) << drive.log();
  const auto entries = catch_up_entries(drive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].meta["recorded"], 1);
}

// A store fault for the capture: fails with `error` while `failing`, counting the tries.
struct StoreFault {
  bool failing = true;
  int tries = 0;
  std::vector<int64_t> tries_ms;
  IoError error = IoError::from_errno(ENOSPC);
  const testing::ScriptedClock* clock = nullptr;

  StoreFault() {
    capture::set_store_fault_for_testing([this]() -> std::optional<IoError> {
      ++tries;
      if (clock) tries_ms.push_back(clock->elapsed_ms());
      if (failing) return error;
      return std::nullopt;
    });
  }
  ~StoreFault() { capture::set_store_fault_for_testing({}); }
};

// Every file under `folder` (none when it does not exist).
std::vector<fs::path> files_under(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

TEST(LocalWatcherPendingSave, ASaveTheDiskHadNoRoomForIsRecordedOnceTheStoreWorksAgain) {
  StoreFault fault;
  // The volume's free space stays as it is: only the back-off retries.
  watch::LocalWatcherOptions options;
  options.free_space = [](const fs::path&) -> std::optional<uint64_t> { return 1000; };
  LoopDrive drive(testing::loop_wall_start_ms(), options);
  fault.clock = drive.clock.get();
  drive.write("scene.blend", std::string(3000, 's'));
  const auto started = drive.clock->elapsed_ms();
  // Failing far beyond the 28 s the watcher once gave up after.
  while (drive.clock->elapsed_ms() - started < 120'000) {
    drive.cycle();
    ASSERT_TRUE(drive.versions("scene.blend").empty()) << drive.log();
  }
  EXPECT_GT(fault.tries, 4) << drive.log();
  EXPECT_EQ(drive.watcher->seen(drive.file_key("scene.blend"))->retry, watch::SeenRetry::capture);
  // Each try waits longer than the one before, never longer than the cap.
  for (size_t i = 1; i < fault.tries_ms.size(); ++i) {
    EXPECT_GE(fault.tries_ms[i] - fault.tries_ms[i - 1], watch::capture_retry_delay(static_cast<uint8_t>(i)).count());
  }
  // No content was stored by the failed tries, and the failure was said once.
  for (const fs::path& file : files_under(drive.root() / "History"))
    EXPECT_TRUE(file.extension() == ".json" || file.extension() == ".lock") << file;
  auto log = activity_log_list(drive.root(), 200);
  ASSERT_TRUE(log.ok());
  size_t failed_entries = 0;
  for (const ActivityItem& item : *log)
    if (item.kind == capture::kCaptureStoreFailedActivity) {
      ++failed_entries;
      EXPECT_EQ(item.meta, (nlohmann::json{{"driveId", drive.drive_id}, {"fileName", "scene.blend"}, {"code", "disk_full"}}));
    }
  EXPECT_EQ(failed_entries, 1u);

  // Room again: the save is recorded at the next try, once.
  fault.failing = false;
  for (int i = 0; i < 100 && drive.versions("scene.blend").empty(); ++i) drive.cycle();
  const auto versions = drive.versions("scene.blend");
  ASSERT_EQ(versions.size(), 1u) << drive.log();
  EXPECT_EQ(versions[0].size_bytes, 3000u);
  EXPECT_FALSE(versions[0].snapshot_rel.empty());
  drive.cycle();
  drive.cycle();
  EXPECT_EQ(drive.versions("scene.blend").size(), 1u);
  EXPECT_EQ(drive.watcher->seen(drive.file_key("scene.blend"))->retry, watch::SeenRetry::none);
}

TEST(LocalWatcherPendingSave, FreeSpaceComingBackTriesThePendingSaveAtOnce) {
  StoreFault fault;
  auto free_bytes = std::make_shared<uint64_t>(1000);
  watch::LocalWatcherOptions options;
  options.free_space = [free_bytes](const fs::path&) -> std::optional<uint64_t> { return *free_bytes; };
  LoopDrive drive(testing::loop_wall_start_ms(), options);
  fault.clock = drive.clock.get();
  drive.write("poster.psd", std::string(2000, 'p'));
  // Enough failures for a back-off far longer than one cycle.
  while (fault.tries < 6) drive.cycle();
  ASSERT_TRUE(drive.versions("poster.psd").empty());
  ASSERT_GE(watch::capture_retry_delay(6), 60s);
  const int64_t last_try = fault.tries_ms.back();

  // The churn of a busy disk does not count as space given back.
  *free_bytes += watch::kFreeSpaceRiseBytes - 1;
  drive.cycle();
  EXPECT_EQ(fault.tries_ms.back(), last_try);

  fault.failing = false;
  *free_bytes += 50'000'000;
  drive.cycle();
  ASSERT_EQ(drive.versions("poster.psd").size(), 1u) << drive.log();
  EXPECT_LT(fault.tries_ms.back() - last_try, watch::capture_retry_delay(6).count());
}

// A tmpfs of its own, mounted for the test (which needs root to mount it) and taken
// away at its end: a data volume that can be filled for real.
class SmallVolume {
 public:
  explicit SmallVolume(uint64_t bytes) {
    if (folder_.path().empty()) return;
    const std::string size = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& path() const { return folder_.path(); }
  uint64_t free_bytes() const {
    struct statvfs info {};
    if (::statvfs(path().c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
  }

 private:
  testing::TempFolder folder_;
  bool mounted_ = false;
};

TEST(LocalWatcherPendingSave, AFullDataVolumeStoresNothingAndTheSaveIsRecordedOnceSpaceComesBack) {
  SmallVolume volume(64ull << 20);
  if (!volume.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  LoopDrive drive(testing::loop_wall_start_ms(), {}, volume.path() / "KELVO");
  const std::string first = testing::chunk_test_seeded_bytes(1, 1 << 20);
  drive.write("scene.blend", first);
  drive.cycle();
  ASSERT_EQ(drive.sizes("scene.blend"), (std::vector<uint64_t>{1 << 20})) << drive.log();
  std::vector<fs::path> stored_before = files_under(drive.root() / "History");
  std::sort(stored_before.begin(), stored_before.end());

  // The volume fills up (another program's file), leaving far less than a save needs.
  const fs::path filler = volume.path() / "filler.bin";
  {
    const uint64_t leave = 192 << 10;
    const uint64_t free_now = volume.free_bytes();
    ASSERT_GT(free_now, leave);
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (uint64_t left = free_now - leave; left > 0;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    ASSERT_TRUE(out.good());
  }
  drive.clock->advance(120s);
  drive.write("scene.blend", testing::chunk_test_seeded_bytes(2, 1 << 20));
  for (int i = 0; i < 8; ++i) drive.cycle();
  // Nothing stored while the volume is full: no version (with or without content), no
  // chunk or snapshot left behind by the failed tries.
  EXPECT_EQ(drive.versions("scene.blend").size(), 1u) << drive.log();
  std::vector<fs::path> stored_after = files_under(drive.root() / "History");
  std::sort(stored_after.begin(), stored_after.end());
  EXPECT_EQ(stored_after, stored_before);
  EXPECT_EQ(drive.watcher->seen(drive.file_key("scene.blend"))->retry, watch::SeenRetry::capture);
  EXPECT_NE(drive.log().find("fileName=scene.blend err=No space left on device"), std::string::npos) << drive.log();

  // Room again: the next cycle reads the free space rise and records the save.
  fs::remove(filler);
  drive.cycle();
  EXPECT_EQ(drive.sizes("scene.blend"), (std::vector<uint64_t>{1 << 20, 1 << 20})) << drive.log();
}

TEST(CaptureRetry, TheBackOffDoublesUpToFiveMinutes) {
  EXPECT_EQ(watch::capture_retry_delay(1), 4s);
  EXPECT_EQ(watch::capture_retry_delay(4), 32s);
  EXPECT_EQ(watch::capture_retry_delay(7), 256s);
  EXPECT_EQ(watch::capture_retry_delay(8), 300s);
  EXPECT_EQ(watch::capture_retry_delay(200), 300s);
}

}  // namespace
}  // namespace kelvo
