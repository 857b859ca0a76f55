// The local watcher under a burst of new files, over a real drive folder, real
// captures and a scripted clock: the files of a turn share one settle window, a change
// of a file with a history is captured before the new files, a turn that runs out of
// time leaves the rest for the next turns (which come sooner), and no file is dropped
// however long it waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "history/index/history_index_file.h"
#include "watch/capture_pool.h"
#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CaptureOrder;
using testing::LoopDrive;

std::string burst_name(int n) { return "burst/f" + std::to_string(n % 10) + "/file-" + std::to_string(n) + ".txt"; }

// The burst's files that have no version.
std::vector<std::string> without_version(const LoopDrive& drive, int count) {
  std::vector<std::string> missing;
  for (int n = 0; n < count; ++n)
    if (drive.versions(burst_name(n)).size() != 1) missing.push_back(burst_name(n));
  return missing;
}

// Options that note the order of recording in `order`.
watch::LocalWatcherOptions noting(CaptureOrder& order) {
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = order.observer();
  return options;
}

// Options that, before each record, count it in `recorded` and hand `act` the drive `world`
// points at (set once the drive is made) and the count before this record.
watch::LocalWatcherOptions acting_at_each_record(const LoopDrive*& world, std::atomic<int>& recorded,
                                                 std::function<void(const LoopDrive&, int)> act) {
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = [&world, &recorded, act = std::move(act)](const capture::RecordVersionRequest&) {
    act(*world, recorded.fetch_add(1));
  };
  return options;
}

// The known file the tests change during their bursts: one version of 100 bytes.
void record_report(LoopDrive& drive) {
  drive.write("report.txt", std::string(100, 'r'));
  drive.cycle();
  ASSERT_EQ(drive.versions("report.txt").size(), 1u) << drive.log();
}

TEST(LocalWatcherBurst, AThousandNewFilesShareOneSettleWindowAndTheChangedKnownFileGoesFirst) {
  CaptureOrder order;
  watch::LocalWatcherOptions options = noting(order);
  options.capture_workers = 4;
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));

  constexpr int kBurst = 1000;
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.write("report.txt", std::string(1000, 'R'));
  drive.clock->advance(watch::kLocalWatcherPause);
  const int64_t before = drive.clock->elapsed_ms();
  drive.watcher->run_cycle();

  // One window of one second for the thousand files, not a second each.
  EXPECT_LE(drive.clock->elapsed_ms() - before, 1000);
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
  EXPECT_TRUE(without_version(drive, kBurst).empty());
  // Recorded in the turn's order: the known file first, then the new ones (the four
  // workers record the new files alongside each other, once the known one is).
  EXPECT_EQ(order.names().at(1), "report.txt");
  EXPECT_EQ(order.names().size(), static_cast<size_t>(kBurst) + 2);
  EXPECT_FALSE(drive.watcher->has_backlog());
}

TEST(LocalWatcherBurst, WhatATurnHadNoTimeForComesNextAfterTheChangedKnownFileAndIsNeverDroppedForItsAge) {
  // A slow store: each capture takes a whole second, so a turn's budget holds three.
  CaptureOrder order;
  std::shared_ptr<testing::ScriptedClock> clock;
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = order.observer([&clock] { clock->advance(1s); });
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  clock = drive.clock;
  ASSERT_NO_FATAL_FAILURE(record_report(drive));

  // Twelve new files, ten minutes old but for ten seconds: they pass the first-sight
  // age while they wait.
  constexpr int kBurst = 12;
  const int64_t now = drive.clock->wall_ms();
  drive.clock->set_wall_ms(now - 590'000);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.clock->set_wall_ms(now);
  drive.cycle();
  ASSERT_TRUE(drive.watcher->has_backlog()) << drive.log();
  const size_t first_turn = order.names().size() - 1;
  EXPECT_EQ(first_turn, static_cast<size_t>(std::chrono::seconds(watch::kTurnCaptureBudget).count()));

  // The known file changes during the burst: it goes first at the next turn.
  drive.write("report.txt", std::string(1000, 'R'));
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  EXPECT_EQ(order.position("report.txt"), 0u);
  EXPECT_EQ(order.names()[first_turn + 1], "report.txt");
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();

  for (int turn = 0; turn < 20 && drive.watcher->has_backlog(); ++turn) {
    drive.clock->advance(watch::kLocalWatcherBacklogPause);
    const size_t before = order.names().size();
    const int64_t started = drive.clock->elapsed_ms();
    drive.watcher->run_cycle();
    // Settled at the first turn and unchanged since: no second settle window, the turn
    // is its captures' time alone.
    EXPECT_EQ(drive.clock->elapsed_ms() - started, 1000 * static_cast<int64_t>(order.names().size() - before))
        << "turn " << turn;
  }
  EXPECT_FALSE(drive.watcher->has_backlog());
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
  // Each captured once, oldest name first as they were written in order.
  const std::vector<std::string> names = order.names();
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size() - 1);  // report.txt twice, everything else once
}

TEST(LocalWatcherBurst, ATurnLooksAtNoMoreFilesThanItsLimitAndTheNextTurnsTakeTheRest) {
  CaptureOrder order;
  watch::LocalWatcherOptions options = noting(order);
  options.turn_settle_max = 5;
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.clock->advance(60s);
  constexpr int kBurst = 12;
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.write("report.txt", std::string(1000, 'R'));
  drive.cycle();
  // The known file and the four oldest new ones; the others wait, none is dropped.
  ASSERT_EQ(order.names().size(), 1u + 5u) << drive.log();
  EXPECT_EQ(order.names()[1], "report.txt");
  EXPECT_TRUE(drive.watcher->has_backlog());
  for (int turn = 0; turn < 5 && drive.watcher->has_backlog(); ++turn) {
    drive.clock->advance(watch::kLocalWatcherBacklogPause);
    drive.watcher->run_cycle();
  }
  EXPECT_FALSE(drive.watcher->has_backlog());
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
  EXPECT_EQ(order.names().size(), 2u + kBurst);
}

TEST(LocalWatcherBurst, FilesLeftPastTheLimitAndUnchangedSettleWithoutASecondWindowButOneWrittenMeanwhileDoesNot) {
  CaptureOrder order;
  watch::LocalWatcherOptions options = noting(order);
  options.turn_settle_max = 5;
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.clock->advance(60s);
  constexpr int kBurst = 12;
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.cycle();  // five files settle in the window and are captured; seven wait
  ASSERT_EQ(order.names().size(), 1u + 5u) << drive.log();
  const std::vector<std::string> first = order.names();
  std::string rewritten;
  for (int n = 0; n < kBurst && rewritten.empty(); ++n)
    if (std::find(first.begin(), first.end(), burst_name(n)) == first.end()) rewritten = burst_name(n);
  // One of the waiting files is written again (later than the others: last in order).
  drive.clock->advance(1s);
  drive.write(rewritten, "written again, longer");

  // The next five were listed unchanged a whole turn ago: captured without a window.
  int64_t started = drive.clock->elapsed_ms();
  drive.watcher->run_cycle();
  EXPECT_EQ(drive.clock->elapsed_ms() - started, 0) << drive.log();
  EXPECT_EQ(order.names().size(), 1u + 10u) << drive.log();
  EXPECT_TRUE(drive.versions(rewritten).empty());

  // The rewritten file was last seen by the turn just before, no time ago: it takes a
  // window, is written again in it, and is captured only at the next turn, whole.
  drive.clock->at(700ms, [&] { drive.write(rewritten, "written a third time, longer still"); });
  started = drive.clock->elapsed_ms();
  drive.watcher->run_cycle();
  EXPECT_GE(drive.clock->elapsed_ms() - started, 1000);
  EXPECT_TRUE(drive.versions(rewritten).empty()) << drive.log();
  drive.cycle();
  EXPECT_EQ(drive.sizes(rewritten), (std::vector<uint64_t>{34})) << drive.log();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
  EXPECT_EQ(order.names().size(), 1u + kBurst);
}

TEST(LocalWatcherBurst, AFileStillBeingWrittenInTheWindowIsCapturedAtTheNextTurnWithItsLastBytes) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("quiet.txt", "settled");
  drive.write("busy.psd", std::string(10, 'a'));
  // Written again in the middle of the window.
  drive.clock->at(watch::kLocalWatcherPause + 700ms, [&] { drive.write("busy.psd", std::string(20, 'b')); });
  drive.cycle();
  EXPECT_EQ(drive.versions("quiet.txt").size(), 1u) << drive.log();
  EXPECT_TRUE(drive.versions("busy.psd").empty()) << drive.log();
  drive.cycle();
  EXPECT_EQ(drive.sizes("busy.psd"), (std::vector<uint64_t>{20})) << drive.log();
}

// The pool itself: the jobs start in their order, never more than `ahead` past the
// last one consumed; each is consumed in order on the caller's thread after it was
// prepared; the stop question ends the run before a job.
TEST(LocalWatcherBurst, AnEditDuringABurstEndsTheTurnGoesFirstAtTheNextAndEveryCaptureOfTheBurstIsTold) {
  // The known file is saved again while the burst's captures are being recorded and
  // their flushes written behind them.
  constexpr int kBurst = 540;  // flushes of the batch while the captures go on; within the activity log's 600
  CaptureOrder order;
  std::atomic<int> recorded{0};
  std::atomic<int64_t> edited_at{-1};
  const LoopDrive* world = nullptr;
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = order.observer([&] {
    if (recorded.fetch_add(1) + 1 == 1 + kBurst / 2) {
      world->write("report.txt", std::string(1000, 'R'));
      edited_at.store(world->clock->elapsed_ms());
    }
  });
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  world = &drive;
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.cycle();
  ASSERT_GE(edited_at.load(), 0) << drive.log();
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100})) << drive.log();
  // The edit ended the turn's captures well within its budget: the rest of the burst
  // waits, and the next turn follows at once.
  const size_t first_turn = order.names().size();
  EXPECT_LT(first_turn, static_cast<size_t>(1 + kBurst / 2 + 8)) << drive.log();
  EXPECT_FALSE(without_version(drive, kBurst).empty());
  EXPECT_TRUE(drive.watcher->has_backlog());
  EXPECT_NE(drive.log().find("turn_yields driveId=" + drive.drive_id + " file=report.txt"), std::string::npos)
      << drive.log();

  // The next turn records it first: after no pause and one window.
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
  ASSERT_GT(order.names().size(), first_turn);
  EXPECT_EQ(order.names()[first_turn], "report.txt");
  EXPECT_LE(drive.clock->elapsed_ms() - edited_at.load(), 1000);
  for (int turn = 0; turn < 20 && drive.watcher->has_backlog(); ++turn) {
    drive.clock->advance(watch::kLocalWatcherBacklogPause);
    drive.watcher->run_cycle();
  }
  EXPECT_FALSE(drive.watcher->has_backlog());
  EXPECT_TRUE(without_version(drive, kBurst).empty());
  // Once the turns are done, the index lists the new version, and the activity log
  // tells of every version of the burst and of both saves of the known file, each once.
  std::string newest_id;
  for (const auto& v : drive.versions("report.txt"))
    if (v.size_bytes == 1000) newest_id = v.id;
  auto index = history::history_index_load(drive.root());
  ASSERT_TRUE(index.ok());
  EXPECT_TRUE(std::any_of(index->recent.begin(), index->recent.end(),
                          [&](const history::RecentFileItem& item) { return item.id == newest_id; }));
  auto activity = activity_log_list(drive.root(), 600);
  ASSERT_TRUE(activity.ok());
  std::multiset<std::string> told;
  for (const auto& entry : *activity)
    if (entry.kind == "history.auto_saved") told.insert(entry.meta.value("fileName", ""));
  EXPECT_EQ(told.count("report.txt"), 2u);
  std::vector<std::string> untold;
  for (int n = 0; n < kBurst; ++n)
    if (told.count(burst_name(n)) != 1) untold.push_back(burst_name(n));
  EXPECT_TRUE(untold.empty()) << untold.size() << " files told of other than once, the first " << untold.front();
}

TEST(LocalWatcherBurst, AnEditDuringTheBurstsSettleWindowLetsTheTurnStartNoCaptureAndGoesFirstAtTheNext) {
  CaptureOrder order;
  LoopDrive drive(testing::loop_wall_start_ms(), noting(order));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  constexpr int kBurst = 200;
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.clock->advance(watch::kLocalWatcherPause);
  // Saved after the turn's scan, while its window waits between two looks.
  drive.clock->at(250ms, [&] { drive.write("report.txt", std::string(1000, 'R')); });
  drive.watcher->run_cycle();
  EXPECT_EQ(order.names().size(), 1u) << drive.log();  // report.txt's first version only
  EXPECT_TRUE(drive.watcher->has_backlog());
  EXPECT_NE(drive.log().find("turn_yields driveId=" + drive.drive_id + " file=report.txt"), std::string::npos)
      << drive.log();

  // The burst settled in that window: the next turn's window is for the edit alone, and
  // it goes first.
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  ASSERT_GE(order.names().size(), 2u);
  EXPECT_EQ(order.names()[1], "report.txt");
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
}

TEST(LocalWatcherBurst, AnEditAtTheLastCaptureOfATurnIsRecordedByTheNextCycleWithoutThePause) {
  constexpr int kBurst = 20;
  std::atomic<int> recorded{0};
  const LoopDrive* world = nullptr;
  LoopDrive drive(testing::loop_wall_start_ms(),
                  acting_at_each_record(world, recorded, [](const LoopDrive& at, int before) {
                    if (before + 1 == 1 + kBurst) at.write("report.txt", std::string(1000, 'R'));
                  }));
  world = &drive;
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.cycle();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
  // Nothing of the burst is left, but the edit is waiting: the next cycle comes at once.
  EXPECT_TRUE(drive.watcher->has_backlog()) << drive.log();
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
}

TEST(LocalWatcherBurst, AFileWrittenAgainAndAgainDuringABurstEndsOneTurnAtMost) {
  // A log the program appends to at every capture of the burst.
  constexpr int kBurst = 300;
  std::atomic<int> recorded{0};
  const LoopDrive* world = nullptr;
  LoopDrive drive(testing::loop_wall_start_ms(),
                  acting_at_each_record(world, recorded, [&recorded](const LoopDrive& at, int before) {
                    if (before >= 10) at.write("app.log", "line " + std::to_string(recorded.load()) + "\n");
                  }));
  world = &drive;
  drive.write("app.log", "first line\n");
  drive.cycle();
  ASSERT_EQ(drive.versions("app.log").size(), 1u) << drive.log();
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.cycle();
  EXPECT_TRUE(drive.watcher->has_backlog()) << drive.log();
  // Within kTurnYieldPerFile the log's writes stop no other turn: the next takes the rest.
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
  const std::string log = drive.log();
  size_t yields = 0;
  for (size_t at = log.find("turn_yields"); at != std::string::npos; at = log.find("turn_yields", at + 1)) ++yields;
  EXPECT_EQ(yields, 1u) << log;
}

TEST(LocalWatcherBurst, ManyRecordedFilesWrittenInTurnDuringABurstNeverKeepItsCapturesWaiting) {
  // A checkout or a sync rewrites twenty files with a history, one every 300 ms, while a
  // burst of new files waits; the user saved just before.
  constexpr int kFiles = 20;
  constexpr int kBurst = 300;
  CaptureOrder order;
  LoopDrive drive(testing::loop_wall_start_ms(), noting(order));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  const auto data_name = [](int n) { return "data/part-" + std::to_string(n) + ".bin"; };
  for (int n = 0; n < kFiles; ++n) drive.write(data_name(n), "first");
  drive.cycle();
  for (int n = 0; n < kFiles; ++n) ASSERT_EQ(drive.versions(data_name(n)).size(), 1u) << drive.log();
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.write("report.txt", std::string(1000, 'R'));
  drive.clock->advance(watch::kLocalWatcherPause);
  const int64_t started_ms = drive.clock->elapsed_ms();
  int written = 0;
  drive.clock->every(300ms, 300ms * kFiles, [&] {
    drive.write(data_name(written), "second " + std::to_string(written));
    ++written;
  });
  drive.watcher->run_cycle();
  for (int turn = 0; turn < 40 && drive.clock->elapsed_ms() - started_ms < 20'000; ++turn) {
    if (without_version(drive, kBurst).empty() && drive.sizes("report.txt").size() == 2) break;
    drive.clock->advance(drive.watcher->has_backlog() ? watch::kLocalWatcherBacklogPause : watch::kLocalWatcherPause);
    drive.watcher->run_cycle();
  }
  // One turn stops for a rewritten file at most; the next captures the burst and the edit.
  EXPECT_LE(drive.clock->elapsed_ms() - started_ms, 3000) << drive.log();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << without_version(drive, kBurst).size() << " without a version";
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
}

TEST(LocalWatcherBurst, ARecordedFileThatStoppedATurnLatelyDoesNotHideAnEditInTheSameLook) {
  CaptureOrder order;
  LoopDrive drive(testing::loop_wall_start_ms(), noting(order));
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.write("app.log", "first line\n");
  drive.cycle();
  ASSERT_EQ(drive.versions("app.log").size(), 1u) << drive.log();
  drive.clock->advance(60s);
  // The log stops the first turn of a burst in its window; the next turn runs through.
  for (int n = 0; n < 100; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.clock->advance(watch::kLocalWatcherPause);
  drive.clock->at(250ms, [&] { drive.write("app.log", "second line\n"); });
  drive.watcher->run_cycle();
  ASSERT_NE(drive.log().find("turn_yields driveId=" + drive.drive_id + " file=app.log"), std::string::npos)
      << drive.log();
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  ASSERT_TRUE(without_version(drive, 100).empty()) << drive.log();
  // A second burst: in its window the log is written, then the user saves. The log is
  // still within its span; the edit ends the turn all the same.
  for (int n = 100; n < 200; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.clock->at(250ms, [&] {
    drive.write("app.log", "third line\n");
    drive.write("report.txt", std::string(1000, 'R'));
  });
  const size_t before = order.names().size();
  drive.watcher->run_cycle();
  EXPECT_NE(drive.log().find("turn_yields driveId=" + drive.drive_id + " file=report.txt"), std::string::npos)
      << drive.log();
  EXPECT_EQ(order.names().size(), before) << drive.log();  // no capture of the second burst yet
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  ASSERT_GT(order.names().size(), before);
  EXPECT_EQ(order.names()[before], "report.txt");
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
}

using WatcherSeam = std::function<void(std::string_view)> watch::LocalWatcherOptions::*;

// A drive that recorded report.txt sees a burst of new files and report.txt written anew;
// the first time the watcher passes `seam` after that, report.txt is written once more
// (1500 bytes). `turn` runs the watcher and checks what it says of the turn; either way
// the file's last bytes and every file of the burst end up recorded.
void write_report_again_at(WatcherSeam seam, const std::function<void(LoopDrive&)>& turn) {
  constexpr int kBurst = 40;
  LoopDrive* world = nullptr;
  bool armed = false;
  watch::LocalWatcherOptions options;
  options.*seam = [&](std::string_view) {
    if (!std::exchange(armed, false)) return;
    world->write("report.txt", std::string(1500, 'S'));
  };
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  world = &drive;
  ASSERT_NO_FATAL_FAILURE(record_report(drive));
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) drive.write(burst_name(n), "new file " + std::to_string(n));
  drive.write("report.txt", std::string(1000, 'R'));
  armed = true;
  ASSERT_NO_FATAL_FAILURE(turn(drive));
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1500})) << drive.log();
  EXPECT_TRUE(without_version(drive, kBurst).empty()) << drive.log();
}

// A recorded file the turn listed, written again after the listing but before the
// turn's first look at it: that look holds the write, so the turn does not stop for
// it, and records the file's last bytes with the burst. A write after that look still
// ends the turn (AnEditDuringTheBurstsSettleWindow...).
TEST(LocalWatcherBurst, AWriteTheTurnsFirstLookHoldsEndsNoTurn) {
  write_report_again_at(&watch::LocalWatcherOptions::after_listing_for_testing, [](LoopDrive& drive) {
    drive.cycle();
    EXPECT_EQ(drive.log().find("turn_yields"), std::string::npos) << drive.log();
  });
}

// The same recorded file written right after the turn's first look: that look does not
// hold the write, so the turn stops for it at the window's next look for edits, and
// the file's newest bytes are recorded first at the next turn.
TEST(LocalWatcherBurst, AWriteToAListedFileAfterTheTurnsFirstLookEndsTheTurn) {
  write_report_again_at(&watch::LocalWatcherOptions::after_first_look_for_testing, [](LoopDrive& drive) {
    drive.watcher->run_cycle();
    EXPECT_NE(drive.log().find("turn_yields driveId=" + drive.drive_id + " file=report.txt"), std::string::npos)
        << drive.log();
    drive.clock->advance(watch::kLocalWatcherBacklogPause);
    drive.cycle();
  });
}

// Turns go drive after drive, and whether a turn stopped for an edit is told per
// drive: one drive's stopped turn neither stops the other drive's turn in the same
// cycle nor keeps that drive's next turn from stopping for an edit of its own, while
// the stopped drive's next turn runs through an edit.
TEST(LocalWatcherBurst, OneDrivesStoppedTurnNeitherStopsNorHurriesAnotherDrivesTurn) {
  constexpr int kBurst = 60;
  struct Recorded {
    std::string drive_id;
    std::string file;
  };
  std::mutex mutex;
  std::vector<Recorded> recorded;
  // Run before the record of the n-th capture (from 0) of a drive in the cycle: set per cycle.
  std::function<void(const std::string& drive_id, size_t nth)> at_record;
  std::map<std::string, size_t> per_drive;
  watch::LocalWatcherOptions options;
  options.before_record_for_testing = [&](const capture::RecordVersionRequest& request) {
    size_t nth = 0;
    {
      std::lock_guard hold(mutex);
      recorded.push_back({request.drive_id, request.file_name.value_or("")});
      nth = per_drive[request.drive_id]++;
    }
    if (at_record) at_record(request.drive_id, nth);
  };
  LoopDrive drive(testing::loop_wall_start_ms(), std::move(options));
  const LoopDrive::OtherDrive other = drive.add_drive("Other");
  drive.write("report.txt", std::string(100, 'r'));
  drive.write("notes.txt", std::string(100, 'n'));
  drive.write_to(other, "memo.txt", std::string(100, 'm'));
  drive.cycle();
  ASSERT_EQ(drive.versions("report.txt").size(), 1u) << drive.log();
  ASSERT_EQ(drive.versions("notes.txt").size(), 1u) << drive.log();
  ASSERT_EQ(drive.versions_on(other, "memo.txt").size(), 1u) << drive.log();
  const auto yields_of = [&](const std::string& drive_id) {
    const std::string log = drive.log();
    const std::string said = "turn_yields driveId=" + drive_id + " ";
    size_t count = 0;
    for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++count;
    return count;
  };
  const auto versions_of_burst = [&](const LoopDrive::OtherDrive* on, const std::string& prefix) {
    size_t with = 0;
    for (int n = 0; n < kBurst; ++n) {
      const std::string name = prefix + std::to_string(n) + ".txt";
      with += (on ? drive.versions_on(*on, name) : drive.versions(name)).size() == 1;
    }
    return with;
  };

  // 1. Both drives take a burst; the first drive's report is saved during its turn.
  drive.clock->advance(60s);
  for (int n = 0; n < kBurst; ++n) {
    drive.write("first/a-" + std::to_string(n) + ".txt", "a " + std::to_string(n));
    drive.write_to(other, "first/b-" + std::to_string(n) + ".txt", "b " + std::to_string(n));
  }
  per_drive.clear();
  at_record = [&](const std::string& drive_id, size_t nth) {
    if (drive_id == drive.drive_id && nth == 5) drive.write("report.txt", std::string(1000, 'R'));
  };
  drive.cycle();
  ASSERT_EQ(yields_of(drive.drive_id), 1u) << drive.log();
  EXPECT_LT(versions_of_burst(nullptr, "first/a-"), static_cast<size_t>(kBurst)) << "the first drive's turn stopped";
  EXPECT_EQ(yields_of(other.drive_id), 0u) << drive.log();
  EXPECT_EQ(versions_of_burst(&other, "first/b-"), static_cast<size_t>(kBurst))
      << "the other drive's turn ran through in the same cycle\n"
      << drive.log();

  // 2. Another burst on the other drive. In the next cycle the first drive's turn
  // (after its stopped one) runs through an edit of its notes; the other drive's turn
  // stops for an edit of its memo, its last turn having run through.
  for (int n = 0; n < kBurst; ++n)
    drive.write_to(other, "second/b-" + std::to_string(n) + ".txt", "b " + std::to_string(n));
  per_drive.clear();
  at_record = [&](const std::string& drive_id, size_t nth) {
    if (drive_id == drive.drive_id && nth == 2) drive.write("notes.txt", std::string(1000, 'N'));
    if (drive_id == other.drive_id && nth == 5) drive.write_to(other, "memo.txt", std::string(1000, 'M'));
  };
  drive.clock->advance(watch::kLocalWatcherBacklogPause);
  drive.watcher->run_cycle();
  EXPECT_EQ(yields_of(drive.drive_id), 1u) << "the turn after a stopped one does not stop\n" << drive.log();
  EXPECT_EQ(versions_of_burst(nullptr, "first/a-"), static_cast<size_t>(kBurst)) << drive.log();
  EXPECT_EQ(yields_of(other.drive_id), 1u) << "the other drive's turn stops for its own edit\n" << drive.log();
  EXPECT_LT(versions_of_burst(&other, "second/b-"), static_cast<size_t>(kBurst)) << drive.log();
  at_record = nullptr;
  for (int turn = 0; turn < 10 && drive.watcher->has_backlog(); ++turn) {
    drive.clock->advance(watch::kLocalWatcherBacklogPause);
    drive.watcher->run_cycle();
  }
  EXPECT_EQ(versions_of_burst(&other, "second/b-"), static_cast<size_t>(kBurst)) << drive.log();
  EXPECT_EQ(drive.versions_on(other, "memo.txt").size(), 2u) << drive.log();
  EXPECT_EQ(drive.sizes("report.txt"), (std::vector<uint64_t>{100, 1000})) << drive.log();
}

TEST(CapturePool, PreparesAheadConsumesInOrderAndStopsWhenToldBeforeAJob) {
  struct Case {
    size_t workers;
    size_t stop_after;  // keep_going answers no once this many were asked
  };
  for (const Case& c : {Case{1, 100}, Case{1, 7}, Case{4, 100}, Case{4, 7}, Case{8, 0}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + " stop after " + std::to_string(c.stop_after));
    constexpr size_t kJobs = 50;
    constexpr size_t kAhead = 3;
    watch::CapturePool pool(c.workers);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> prepared(kJobs, 0);
    std::vector<size_t> consumed;
    std::atomic<size_t> asked{0};
    bool ahead_kept = true;
    bool prepared_first = true;
    bool on_caller = true;
    const size_t ran = pool.run(
        kJobs, kAhead,
        [&](size_t n) {
          std::lock_guard hold(mutex);
          if (n >= consumed.size() + kAhead) ahead_kept = false;
          prepared[n] = 1;
        },
        [&](size_t n) {
          std::lock_guard hold(mutex);
          if (!prepared[n]) prepared_first = false;
          if (std::this_thread::get_id() != caller) on_caller = false;
          consumed.push_back(n);
        },
        [&] { return asked.fetch_add(1) < c.stop_after; });
    // With several workers a yes may go to a worker that then finds the window full.
    if (c.workers == 1 || c.stop_after >= kJobs) {
      EXPECT_EQ(ran, std::min(c.stop_after, kJobs));
    } else {
      EXPECT_LE(ran, c.stop_after);
    }
    EXPECT_TRUE(ahead_kept);
    EXPECT_TRUE(prepared_first);
    EXPECT_TRUE(on_caller);
    ASSERT_EQ(consumed.size(), ran);
    for (size_t n = 0; n < kJobs; ++n) EXPECT_EQ(prepared[n], n < ran ? 1 : 0) << n;
    for (size_t n = 0; n < consumed.size(); ++n) EXPECT_EQ(consumed[n], n);
  }
}

}  // namespace
}  // namespace kelvo
