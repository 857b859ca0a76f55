// The local watcher's thread with the system's clock on a real folder: its first scan
// comes 4 s after the start, a save becomes a version, and stopping it is prompt.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "watch/local_watcher_thread.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(LocalWatcherThread, ASaveBecomesAVersionAfterTheFirstPauseAndStoppingIsPrompt) {
  testing::LoopDrive drive(testing::loop_wall_start_ms());
  drive.state->services->clock = system_clock_service();
  testing::put(drive.folder / "sketch.kra", "strokes");

  const auto started = std::chrono::steady_clock::now();
  watch::LocalWatcherThread thread(drive.state);
  while (drive.versions("sketch.kra").empty() && std::chrono::steady_clock::now() - started < 30s) {
    std::this_thread::sleep_for(50ms);
  }
  const auto captured = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(drive.versions("sketch.kra").size(), 1u) << drive.log();
  // The 4 s pause, then a settle wait of about 1 s.
  EXPECT_GE(captured, 4s + 900ms);

  // Stopped during its next pause: it ends without waiting the pause out. The cycle that
  // recorded the version ends first (its index and ledger writes come after the version
  // is in the document, and their syncs can take seconds on a busy disk).
  while (thread.cycles_done() < 1u && std::chrono::steady_clock::now() - started < 60s) {
    std::this_thread::sleep_for(20ms);
  }
  const auto stopping = std::chrono::steady_clock::now();
  thread.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  EXPECT_GE(thread.cycles_done(), 1u);
}

}  // namespace
}  // namespace kelvo
