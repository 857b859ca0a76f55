// What the local watcher says it still has to record (watch/capture_progress.h), over a
// real drive folder, real captures and a scripted clock: a catch-up taken in slices
// counts down what waits, a save the disk has no room for counts as failed until it is
// stored, and a drive no longer watched waits for nothing. The pages and the tray hear
// of each change.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "capture/record_local_version.h"
#include "core/app_handle.h"
#include "drives/drive_registry.h"
#include "watch/capture_progress.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using testing::LoopDrive;

// The events the pages would get: how many times the counts were announced.
class ProgressEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    if (event == watch::kCaptureProgressEvent) ++announced_;
  }
  int announced() const {
    std::lock_guard lock(mutex_);
    return announced_;
  }

 private:
  mutable std::mutex mutex_;
  int announced_ = 0;
};

// A drive whose watcher counts into an installed progress, as the program's does.
struct CountedDrive {
  explicit CountedDrive(watch::LocalWatcherOptions options = {}) : drive(testing::loop_wall_start_ms()) {
    events = std::make_shared<ProgressEvents>();
    drive.state->services->events = events;
    drive.state->services->tray_refresh = [this] { ++tray_refreshes; };
    progress = &watch::install_capture_progress(*drive.state->services);
    drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state, std::move(options));
  }
  // Writes `rel` dated `age_s` seconds ago.
  void write_aged(const std::string& rel, const std::string& bytes, int64_t age_s) {
    const int64_t now = drive.clock->wall_ms();
    drive.clock->set_wall_ms(now - age_s * 1000);
    drive.write(rel, bytes);
    drive.clock->set_wall_ms(now);
  }

  LoopDrive drive;
  std::shared_ptr<ProgressEvents> events;
  watch::CaptureProgress* progress = nullptr;
  int tray_refreshes = 0;
};

TEST(CaptureProgress, ACatchUpTakenInSlicesCountsDownWhatWaits) {
  watch::LocalWatcherOptions options;
  options.turn_settle_max = 3;  // a few files a turn, as a large folder is taken
  CountedDrive counted(std::move(options));
  for (int i = 0; i < 7; ++i) counted.write_aged("old-" + std::to_string(i) + ".txt", std::string(100 + i, 'o'), 86'400 + i);
  EXPECT_EQ(counted.progress->totals(), watch::CaptureProgressTotals{}) << "nothing looked at yet";

  std::vector<watch::CaptureProgressTotals> after_each;
  for (int cycle = 0; cycle < 3; ++cycle) {
    counted.drive.watcher->run_cycle();
    after_each.push_back(counted.progress->totals());
  }
  using T = watch::CaptureProgressTotals;
  EXPECT_EQ(after_each[0], (T{.looked = true, .waiting = 4, .waiting_new = 4, .failed = 0, .catching_up = true}))
      << counted.drive.log();
  EXPECT_EQ(after_each[1], (T{.looked = true, .waiting = 1, .waiting_new = 1, .failed = 0, .catching_up = true}));
  EXPECT_EQ(after_each[2], (T{.looked = true, .waiting = 0, .waiting_new = 0, .failed = 0, .catching_up = false}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(counted.drive.versions("old-" + std::to_string(i) + ".txt").size(), 1u);
  EXPECT_GE(counted.events->announced(), 3);
  EXPECT_GE(counted.tray_refreshes, 3);

  // Nothing changed: nothing announced.
  const int announced = counted.events->announced();
  counted.drive.cycle();
  EXPECT_EQ(counted.events->announced(), announced);
  EXPECT_EQ(counted.progress->totals().waiting, 0u);

  // A drive no longer mounted waits for nothing.
  counted.write_aged("late.txt", "late", 3600);
  ASSERT_TRUE(set_drive_mounted(counted.drive.root(), counted.drive.drive_id, false, std::nullopt).ok());
  counted.drive.cycle();
  EXPECT_TRUE(counted.progress->drives().empty());
}

// A save the data volume has no room for is a failure the status says, not a file
// that waits; once the store works again it is recorded and the count goes back to 0.
TEST(CaptureProgress, ASaveThatCannotBeStoredCountsAsFailedUntilItIs) {
  std::optional<IoError> fault = IoError::from_errno(ENOSPC);
  capture::set_store_fault_for_testing([&fault] { return fault; });
  struct Reset {
    ~Reset() { capture::set_store_fault_for_testing({}); }
  } reset;
  CountedDrive counted;
  counted.drive.write("scene.blend", std::string(3000, 's'));
  counted.drive.cycle();
  auto totals = counted.progress->totals();
  EXPECT_EQ(totals.failed, 1u) << counted.drive.log();
  EXPECT_EQ(totals.waiting, 0u);
  // Still failing while it waits for its retry.
  counted.drive.cycle();
  EXPECT_EQ(counted.progress->totals().failed, 1u);

  fault.reset();
  for (int i = 0; i < 100 && counted.drive.versions("scene.blend").empty(); ++i) counted.drive.cycle();
  ASSERT_EQ(counted.drive.versions("scene.blend").size(), 1u) << counted.drive.log();
  totals = counted.progress->totals();
  EXPECT_EQ(totals.failed, 0u);
  EXPECT_EQ(totals.waiting, 0u);
}

// While it lives, this thread and the threads it starts are held to the file modes
// as any user is, root included: the capabilities that pass over them are left out of
// its effective set (kept in the permitted one, and given back at the end).
class FileModesApply {
 public:
  FileModesApply() {
    if (::geteuid() != 0) {
      ok_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    lowered_ = ok_;
  }
  ~FileModesApply() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
  bool lowered_ = false;
};

// A file the watcher may not read counts as unreadable (not as a failed save) from the
// turn that met it, with one warning, and stays so while it waits to be read again;
// once it may be read, without any new change, it gets its version.
TEST(CaptureProgress, AFileThatCannotBeReadCountsUntilItIsRead) {
  // Root reads what its mode forbids through these two capabilities: this thread (and
  // the watcher's workers it starts) goes without them.
  FileModesApply modes;
  if (!modes.ok()) GTEST_SKIP() << "the file modes cannot be made to apply to this process";
  CountedDrive counted;
  counted.drive.write("locked.psd", "layers nobody may read");
  fs::permissions(counted.drive.folder / "locked.psd", fs::perms::none);
  counted.drive.cycle();
  auto totals = counted.progress->totals();
  EXPECT_EQ(totals.unreadable, 1u) << counted.drive.log();
  EXPECT_EQ(totals.failed, 0u);
  EXPECT_EQ(totals.waiting, 0u);
  counted.drive.cycle();
  EXPECT_EQ(counted.progress->totals().unreadable, 1u) << "still unreadable while it waits";

  fs::permissions(counted.drive.folder / "locked.psd", fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 0; i < 100 && counted.drive.versions("locked.psd").empty(); ++i) counted.drive.cycle();
  ASSERT_EQ(counted.drive.versions("locked.psd").size(), 1u) << counted.drive.log();
  EXPECT_EQ(counted.progress->totals().unreadable, 0u);
  auto activity = activity_log_list(counted.drive.root(), 50);
  ASSERT_TRUE(activity.ok());
  EXPECT_EQ(std::count_if(activity->begin(), activity->end(),
                          [](const ActivityItem& e) { return e.kind == capture::kCaptureStoreFailedActivity; }),
            1);
}

// The drives looked at: a drive is known once the watcher has looked at it (its folder
// read, or found missing), and not once it is no longer watched.
TEST(CaptureProgress, ADriveIsLookedAtOnceTheWatcherHasSeenItUntilItIsNoLongerWatched) {
  CountedDrive counted;
  EXPECT_FALSE(counted.progress->looked_at(counted.drive.drive_id));
  counted.drive.cycle();
  EXPECT_TRUE(counted.progress->looked_at(counted.drive.drive_id));
  ASSERT_TRUE(set_drive_mounted(counted.drive.root(), counted.drive.drive_id, false, std::nullopt).ok());
  counted.drive.cycle();
  EXPECT_FALSE(counted.progress->looked_at(counted.drive.drive_id));

  watch::CaptureProgress progress;
  progress.set_unreachable("gone");
  EXPECT_TRUE(progress.looked_at("gone"));
  EXPECT_TRUE(progress.drives().empty());
}

}  // namespace
}  // namespace kelvo
