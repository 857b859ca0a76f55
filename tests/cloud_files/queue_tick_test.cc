// The tick's pass and its thread, and "--process-queue-item" as a real process beside
// a drain of this process on the same data root.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/queue_drain.h"
#include "cloud_files/queue_test_support.h"
#include "cloud_files/queue_tick.h"
#include "cloud_files/seed_manifest.h"
#include "base/clock.h"
#include "os/runtime/runtime.h"
#include "support/private_home.h"
#include "support/process_run.h"

namespace kelvo::cloud_files {
namespace {

using testing::QueueRoots;
using testing::queue_entry;

constexpr const char* kTickDrive = "drive_webdav_1";

std::string download_record(const std::string& item) {
  return R"({"type":"download","domainId":")" + std::string(kTickDrive) + R"(","itemId":")" + item +
         R"(","contentsPath":null,"timestamp":0,"attempts":0,"urgent":true})" + "\n";
}

EntryWork succeed() {
  return [](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    return std::optional<std::string>(e.item_id);
  };
}

TEST(QueueTick, AnIdlePassTouchesNothing) {
  QueueRoots roots;
  const TickOutcome done = queue_tick(roots.env, succeed());
  EXPECT_EQ(done.merged + done.downloads + done.changes, 0u);
  EXPECT_FALSE(done.manifest_written);
  EXPECT_FALSE(std::filesystem::exists(roots.pending()));
  EXPECT_FALSE(std::filesystem::exists(seed_manifest_path(roots.cf_root())));
}

TEST(QueueTick, APassMergesDrainsAndRefreshesTheManifest) {
  QueueRoots roots;
  roots.register_drives({testing::queue_webdav_drive(kTickDrive, "Design")});
  for (int i = 0; i < 6; ++i) roots.put_inbox(std::to_string(i) + ".json", download_record("item_" + std::to_string(i)));
  roots.put_inbox("w.json", R"({"type":"warmup","domainId":"drive_webdav_1","itemId":"item_w","timestamp":0})");
  QueueEntry m = queue_entry("modify", kTickDrive, "item_m");
  m.target_path = "m.psd";
  m.previous_path = "old.psd";
  roots.write_pending({m});
  const TickOutcome done = queue_tick(roots.env, succeed());
  EXPECT_EQ(done.merged, 7u);
  EXPECT_EQ(done.downloads, 4u);
  EXPECT_EQ(done.changes, 1u);
  EXPECT_TRUE(done.manifest_written);
  EXPECT_TRUE(std::filesystem::exists(seed_manifest_path(roots.cf_root())));
  // Two downloads wait for the next pass; the warmup is left to --process-queue-item.
  const auto left = roots.read_pending();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].type, "download");
  EXPECT_EQ(left[2].type, "warmup");
}

// An open waits for an urgent download record: it is worked from the inbox, without
// the pending list being written first; one that fails is merged as any record and
// keeps the drain's retry.
TEST(QueueTick, AnUrgentDownloadRecordIsWorkedStraightFromTheInbox) {
  QueueRoots roots;
  roots.register_drives({testing::queue_webdav_drive(kTickDrive, "Design")});
  roots.put_inbox("download-1700000000000-7-1.json", download_record("item_a"));
  std::vector<std::string> worked;
  EntryWork note = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    worked.push_back(e.item_id);
    return std::optional<std::string>(e.item_id);
  };
  TickOutcome done = queue_tick(roots.env, note);
  EXPECT_EQ(done.downloads, 1u);
  EXPECT_EQ(done.merged, 0u);
  EXPECT_EQ(worked, std::vector<std::string>{"item_a"});
  EXPECT_FALSE(std::filesystem::exists(roots.pending()));
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "download-1700000000000-7-1.json"));

  roots.put_inbox("download-1700000000001-7-2.json", download_record("item_b"));
  EntryWork later = [](const QueueEnv&, const DriveAccess&, const QueueEntry&) -> QueueOutcome {
    return failure(IoError::with_message(IoErrorKind::other, "later"));
  };
  done = queue_tick(roots.env, later);
  EXPECT_EQ(done.downloads, 0u);
  EXPECT_EQ(done.merged, 1u);
  const auto list = roots.read_pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].item_id, "item_b");
  EXPECT_EQ(list[0].last_error, std::optional<std::string>("later"));
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "download-1700000000001-7-2.json"));
}

// A failing urgent download tried from the inbox is rewritten with that try and its
// back-off, so no drain tries it again before it is due: not the drain of the same pass,
// not a pass right after. A loaded machine may make a pass outlast the short back-off of
// an urgent download; a try then is due, so what is checked is each try's time against
// the back-off the try before set.
TEST(QueueTick, AFailingUrgentDownloadIsNotTriedAgainBeforeItIsDue) {
  QueueRoots roots;
  roots.register_drives({testing::queue_webdav_drive(kTickDrive, "Design")});
  roots.put_inbox("download-1700000000000-7-1.json", download_record("item_a"));
  std::vector<double> tried_at;
  EntryWork fail = [&](const QueueEnv&, const DriveAccess&, const QueueEntry&) -> QueueOutcome {
    tried_at.push_back(static_cast<double>(now_ms()) / 1000.0);
    return failure(IoError::with_message(IoErrorKind::other, "server_unreachable"));
  };
  // The least back-off of an urgent download's early tries (its jitter only adds).
  constexpr double kLeastBackOff = 0.5;
  const double before = static_cast<double>(now_ms()) / 1000.0;
  const TickOutcome done = queue_tick(roots.env, fail);
  ASSERT_GE(tried_at.size(), 1u);
  EXPECT_EQ(done.downloads, 0u);
  EXPECT_EQ(done.merged, 1u);
  auto list = roots.read_pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attempts, tried_at.size());
  EXPECT_EQ(list[0].last_error, std::optional<std::string>("server_unreachable"));
  ASSERT_TRUE(list[0].next_attempt_at);
  EXPECT_GT(*list[0].next_attempt_at, before);
  // The next pass at once: a try only once the last one's back-off has passed.
  (void)queue_tick(roots.env, fail);
  for (size_t i = 1; i < tried_at.size(); ++i)
    EXPECT_GE(tried_at[i] - tried_at[i - 1] + 0.001, kLeastBackOff) << "try " << i << " came before it was due";
  list = roots.read_pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attempts, tried_at.size());
}

TEST(QueueTickThread, AFileLandingInTheInboxIsMergedAtOnce) {
  QueueRoots roots;
  roots.register_drives({testing::queue_webdav_drive(kTickDrive, "Design")});
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t merged = 0;
  Runtime runtime(RuntimeOptions{1, 2});
  EntryWork wait_forever = [](const QueueEnv&, const DriveAccess&, const QueueEntry&) -> QueueOutcome {
    return failure(IoError::with_message(IoErrorKind::other, "later"));
  };
  QueueTickThread tick(roots.env, &runtime,
                       [&](const TickOutcome& o) {
                         std::lock_guard lock(mutex);
                         merged += o.merged;
                         changed.notify_all();
                       },
                       wait_forever);
  // The inbox folder is made by the tick when missing, and watched.
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return tick.passes_done() > 0; }));
  }
  ASSERT_TRUE(std::filesystem::is_directory(roots.inbox()));
  const auto start = std::chrono::steady_clock::now();
  roots.put_inbox("1.json", download_record("item_1"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return merged == 1; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  tick.stop();
  EXPECT_FALSE(std::filesystem::exists(roots.inbox() / "1.json"));
  const auto list = roots.read_pending();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attempts, 1u);
  EXPECT_EQ(list[0].last_error, std::optional<std::string>("later"));
}

// Drains of this process and "kelvon --process-queue-item" runs, all at once, on one
// data root: the drain lock keeps them from working on one entry together, so every
// entry is either done here once or by kelvon once (a warm-up whose credential store
// cannot be read there is absorbed with its line), never both, never twice.
TEST(ProcessQueueItem, BesideADrainNoEntryIsProcessedTwice) {
  testing::TempFolder home;
  auto env = testing::private_home_environment(home.path());
  const auto data_root = home.path() / "data" / "app.kelvo.desktop" / "KELVO";
  std::filesystem::create_directories(data_root / "Logs");
  QueueEnv here{data_root, home.path() / "state" / "app.kelvo.desktop" / "KELVO", nullptr};
  {
    DrivesFile drives;
    drives.drives = {testing::queue_webdav_drive(kTickDrive, "Design")};
    ASSERT_TRUE(drives_json_write(data_root, kDrivesFileRel, drives).ok());
  }
  constexpr int kItems = 16;
  std::vector<QueueEntry> warmups;
  for (int i = 0; i < kItems; ++i) warmups.push_back(queue_entry("warmup", kTickDrive, "item_" + std::to_string(i)));
  ASSERT_TRUE(pending_queue_json_write(data_root, warmups).ok());
  const auto trace = data_root / "Logs" / "queue_trace.log";

  std::vector<std::thread> runs;
  std::vector<testing::ProcessRun> results(kItems);
  for (int i = 0; i < kItems; ++i) {
    const auto scratch = home.path() / ("run-" + std::to_string(i));
    std::filesystem::create_directories(scratch);
    runs.emplace_back([&, i, scratch] {
      results[i] = testing::run_process(
          {KELVON_PATH, "--process-queue-item", kTickDrive, "item_" + std::to_string(kItems - 1 - i)}, env, scratch);
    });
  }
  // Once kelvon has tried its first entry, this process drains beside the others; its
  // clock stays at that moment, so an entry kelvon rescheduled is never due here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing::slurp(trace).find("warmup_failed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const double frozen = static_cast<double>(now_ms()) / 1000.0;
  std::map<std::string, int> done_here;
  DrainRequest request;
  request.limit = 1;
  request.now_for_testing = [frozen] { return frozen; };
  request.work_for_testing = [&](const QueueEnv&, const DriveAccess&, const QueueEntry& e) -> QueueOutcome {
    ++done_here[e.item_id];
    return std::optional<std::string>();
  };
  while (true) {
    auto d = queue_drain(here, request);
    ASSERT_TRUE(d.ok());
    if (d->processed == 0) break;  // nothing due is left
  }
  for (std::thread& t : runs) t.join();
  std::map<std::string, int> done_by_kelvon;
  for (int i = 0; i < kItems; ++i) {
    const testing::ProcessRun& run = results[i];
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::string id = "item_" + std::to_string(kItems - 1 - i);
    if (run.out.starts_with("processed=1\n")) ++done_by_kelvon[id];
    else EXPECT_TRUE(run.out.starts_with("processed=0\nsignals=")) << run.out;
  }
  auto left_read = queue_read_pending(pending_list_path(data_root));
  ASSERT_TRUE(left_read.ok());
  EXPECT_TRUE(left_read->empty());
  int tried_by_kelvon = 0;
  for (int i = 0; i < kItems; ++i) {
    const std::string id = "item_" + std::to_string(i);
    const int here_count = done_here.count(id) ? done_here[id] : 0;
    const int kelvon_count = done_by_kelvon.count(id) ? done_by_kelvon[id] : 0;
    tried_by_kelvon += kelvon_count;
    EXPECT_EQ(here_count + kelvon_count, 1) << id << " done here " << here_count << ", by kelvon " << kelvon_count;
  }
  EXPECT_GE(tried_by_kelvon, 1);
}

}  // namespace
}  // namespace kelvo::cloud_files
