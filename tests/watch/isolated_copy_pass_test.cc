/*
 * Runs the watcher's pass over an opened copy of a drive file and checks when a save of that copy
 * becomes a version, a save conflict or nothing. A test records a live version, opens a copy of
 * it, and runs one pass that takes the baseline; later passes compare the copy with what was
 * remembered, wait for it to settle and capture it. The open context, the guard and the copy state
 * carry over from pass to pass, so the order of open, pass and save decides the result. Time comes
 * from a scripted clock, which lets the tests check waits to the millisecond.
 */
#include "watch/open_copy_watch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>
#include <fstream>

#include "history/opened_copies/opened_copies.h"
#include "watch/capture_retry.h"
#include "opened_copy_fixture.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

// The test framework builds a new fixture for each test, so guard and copy state start fresh
// there. Tests that loop over cases share one fixture and clear copy_state_ themselves.
class IsolatedCopyPassTest : public testing::OpenedCopyTest {
 protected:
  // Splits the time into whole seconds and the nanoseconds left over: 1'700'000'000'000'000'100
  // becomes 1'700'000'000 s and 100 ns. The value must not be negative, as the remainder would
  // then be an invalid nanosecond field.
  static void set_modified_ns(const fs::path& file, int64_t ns) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  void pass() { local_watcher_isolated_pass(state(), guard_, copy_state_); }

  // Keeps the gate memory, which the touch test reads back by the copy's gate key.
  WatchCaptureGuard guard_;
  // Remembers the watched copy's path and modification time between passes; an empty path means no
  // copy is being watched.
  IsolatedCopyState copy_state_;
};

TEST_F(IsolatedCopyPassTest, ACopySavedAfterTheBaselineBecomesAnAutoSavedVersionOfItsFile) {
  const std::string opened = record_live_version("version one");
  open_copy(opened, "version one");

  pass();
  EXPECT_EQ(copy_state_.path, copy_path().string());
  EXPECT_NE(watcher_log().find("isolated_open_baseline driveId=drive-local fileName=art/notes.txt path=" +
                               copy_path().string()),
            std::string::npos);
  ASSERT_EQ(history_doc().versions.size(), 1u);

  save(copy_path(), "version two");
  // Read after the save and just before the pass, so the difference is the time the pass itself
  // waited.
  const int64_t settle_started = clock_->elapsed_ms();
  pass();
  EXPECT_EQ(clock_->elapsed_ms() - settle_started, 1000) << "one settle wait of a quiet file";

  const auto versions = history_doc().versions;
  ASSERT_EQ(versions.size(), 2u);
  const auto added = newest_version();
  EXPECT_EQ(added.reason, "auto_saved");
  EXPECT_EQ(added.size_bytes, std::string("version two").size());
  const auto saved = activity("history.auto_saved");
  ASSERT_EQ(saved.size(), 1u);
  // Compares the whole object, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(saved[0].meta, nlohmann::json({{"driveId", kDrive},
                                           {"fileName", kFile},
                                           {"historyEventId", added.id},
                                           {"isolatedOpen", true},
                                           {"reason", "auto_saved"}}));
  // The next save depends on this step: had the context stayed at "version one", the captured
  // "version two" would be a newer head and "version three" would look like a conflict.
  EXPECT_EQ(context().opened_from_version_id, added.id) << "the context moved on to the new version";
  EXPECT_NE(watcher_log().find("history_ok_isolated driveId=drive-local fileName=art/notes.txt historyId=" + added.id +
                               " committed=true"),
            std::string::npos);

  // An unchanged copy is not looked at again; a second save is its own version and
  // does not conflict with the first.
  pass();
  EXPECT_EQ(history_doc().versions.size(), 2u);
  save(copy_path(), "version three");
  pass();
  ASSERT_EQ(history_doc().versions.size(), 3u) << watcher_log();
  EXPECT_EQ(newest_version().reason, "auto_saved") << watcher_log();
  EXPECT_TRUE(window_->payloads(kSaveConflictEvent).empty());
  EXPECT_EQ(context().opened_from_version_id, newest_version().id);
}

TEST_F(IsolatedCopyPassTest, AStopDuringTheSettleWaitEndsThePassAtOnceWithoutACapture) {
  const std::string opened = record_live_version("version one");
  open_copy(opened, "version one");
  pass();  // baseline
  std::atomic<bool> stop{false};
  // Declared after the flag it watches, so it is destroyed before it.
  const StoppableClock settle_clock(clock_, stop);
  save(copy_path(), "written on and on");
  // The copy is written every 100 ms for 20 s, so it never settles; the program is
  // asked to stop 300 ms into the wait.
  clock_->every(std::chrono::milliseconds(100), std::chrono::seconds(20), [this] {
    std::ofstream(copy_path(), std::ios::app) << "x";
    // The file system stamps real time, so the modification time is set again from the scripted
    // clock after each write.
    ASSERT_TRUE(testing::set_modified_to_wall(copy_path(), *clock_));
  });
  clock_->at(std::chrono::milliseconds(300), [&stop] { stop.store(true); });
  const int64_t started = clock_->elapsed_ms();
  local_watcher_isolated_pass(state(), guard_, copy_state_, &settle_clock);
  // Less than the 1000 ms a single settle window takes, so the pass cannot have waited out even
  // one.
  EXPECT_LT(clock_->elapsed_ms() - started, 1000) << "the wait went on after the stop";
  EXPECT_EQ(history_doc().versions.size(), 1u) << watcher_log();
}

TEST_F(IsolatedCopyPassTest, ATransientCaptureFailureOfTheCopyIsRetriedWithBackOff) {
  struct Case {
    const char* label;
    IoError error;
    // Calls that fail before one succeeds; 1000 is more than the 20 passes can use up, so those
    // cases never succeed.
    int failures;
    // Two busy failures and the success make 3. A full disk gives the first attempt plus
    // kCaptureRetryLimit retries, and a denied permission is not retried, which leaves 1.
    size_t attempts;  // after 20 passes 4 s apart
    size_t added;
  };
  const Case cases[] = {
      {"busy twice", IoError::from_errno(EBUSY), 2, 3, 1},
      {"disk full always", IoError::from_errno(ENOSPC), 1000, 1 + kCaptureRetryLimit, 0},
      {"permission denied", IoError::from_errno(EACCES), 1000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Forgets the previous case's copy, so the next pass takes a new baseline instead of seeing a
    // save.
    copy_state_.clear();
    const std::string opened = record_live_version(std::string("opened ") + c.label);
    open_copy(opened, "opened");
    pass();  // baseline
    const size_t before = history_doc().versions.size();
    std::vector<int64_t> attempts;
    const VersionCapture flaky = [&](const AppState& s, const capture::RecordVersionRequest& request)
        -> IoResult<capture::RecordedCheckpoint> {
      // Noted before the comparison below, so the count includes the current call: with 2
      // failures, calls 1 and 2 fail and call 3 records.
      attempts.push_back(clock_->elapsed_ms());
      if (static_cast<int>(attempts.size()) <= c.failures) return failure(c.error);
      return capture::record_local_version(s, request);
    };
    save(copy_path(), std::string("saved ") + c.label);
    // The advances alone add up to 80 s of scripted time, and passes go on after the last expected
    // attempt, so a surplus retry would show in the count.
    for (int i = 0; i < 20; ++i) {
      local_watcher_isolated_pass(state(), guard_, copy_state_, nullptr, flaky);
      clock_->advance(std::chrono::seconds(4));
    }
    ASSERT_EQ(attempts.size(), c.attempts) << watcher_log();
    EXPECT_EQ(history_doc().versions.size(), before + c.added);
    for (size_t i = 1; i < attempts.size(); ++i) {
      // Entry 0 is the first attempt, so the gap at i follows the i-th failure. It may exceed the
      // delay, because a retry can only happen when a pass runs.
      EXPECT_GE(attempts[i] - attempts[i - 1], capture_retry_delay(static_cast<uint8_t>(i)).count()) << i;
    }
  }
}

TEST_F(IsolatedCopyPassTest, ACopySavedBeforeTheFirstLookIsCapturedOnlyWhenTheOpenerRecordedIt) {
  for (const bool recorded_by_opener : {true, false}) {
    SCOPED_TRACE(recorded_by_opener);
    // Removes the list of opened copies, so the record made in the first round cannot vouch for
    // the copy in the second.
    fs::remove(root_.path() / history::kOpenedCopiesRel);
    copy_state_.clear();
    const std::string opened = record_live_version("live " + std::to_string(recorded_by_opener));
    open_copy(opened, "live " + std::to_string(recorded_by_opener));
    if (recorded_by_opener) {
      // Ties the copy to the version it was opened from before it is edited, which lets the first
      // pass tell an edit from a baseline.
      ASSERT_TRUE(history::remember_opened_version_path(state(), copy_path(), kDrive, kFile, opened).ok());
    }
    const size_t before = history_doc().versions.size();
    save(copy_path(), "edited before the watcher looked " + std::to_string(recorded_by_opener));

    pass();
    EXPECT_EQ(copy_state_.path, copy_path().string());
    EXPECT_EQ(history_doc().versions.size(), before + (recorded_by_opener ? 1 : 0));
    if (!recorded_by_opener) {
      // Taken as the baseline: only a later save is captured.
      save(copy_path(), "a later save");
      pass();
      EXPECT_EQ(history_doc().versions.size(), before + 1);
    }
  }
}

TEST_F(IsolatedCopyPassTest, ASupersededOpenedVersionIsASaveConflictNotAVersion) {
  struct Case {
    const char* name;
    bool path_id;  // the opened-from id is a "path:" id
  };
  for (const Case& c : {Case{"version id", false}, Case{"path id", true}}) {
    SCOPED_TRACE(c.name);
    copy_state_.clear();
    const std::string opened = record_live_version(std::string("opened ") + c.name);
    // The path form names the live file rather than a version, so the conflict has no version id
    // to report.
    const std::string opened_from = c.path_id ? "path:" + live_file().string() : opened;
    open_copy(opened_from, "opened", "stable-7");
    pass();  // baseline
    // Moves the branch's head past the opened version after the baseline, so the copy's save below
    // is based on a superseded one.
    record_live_version(std::string("live saved meanwhile ") + c.name);  // a newer head on the branch
    const size_t versions = history_doc().versions.size();

    save(copy_path(), std::string("conflicting save ") + c.name);
    pass();

    EXPECT_EQ(history_doc().versions.size(), versions) << "no version added";
    EXPECT_FALSE(context_exists()) << "the context is removed";
    EXPECT_EQ(file_text(copy_path()), std::string("conflicting save ") + c.name) << "the copy stays";
    EXPECT_TRUE(copy_state_.path.empty());
    const auto payloads = window_->payloads(kSaveConflictEvent);
    ASSERT_FALSE(payloads.empty());
    // The "event" key appears only when the context held a version id; for a path id it is left
    // out, not sent empty.
    const std::string expected =
        c.path_id ? R"({"driveId":"drive-local","fileName":"art/notes.txt","stableFileId":"stable-7"})"
                  : R"({"driveId":"drive-local","event":")" + opened +
                        R"(","fileName":"art/notes.txt","stableFileId":"stable-7"})";
    EXPECT_EQ(payloads.back(), expected);
    const auto pending = peek_pending_save_conflict(*state().services);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->drive_id, kDrive);
    EXPECT_EQ(pending->file_name, kFile);
    EXPECT_EQ(pending->stable_file_id, std::optional<std::string>("stable-7"));
    EXPECT_EQ(pending->event_id, c.path_id ? std::nullopt : std::optional<std::string>(opened))
        << "the slot holds the latest of two conflicts";
    EXPECT_NE(watcher_log().find("save_conflict_isolated driveId=drive-local fileName=art/notes.txt"),
              std::string::npos);
    EXPECT_TRUE(activity("history.save_conflict").empty()) << "the pass writes no activity";
  }
  // Payloads add up over both cases, one each, which is why the loop looks at the last one.
  EXPECT_EQ(window_->payloads(kSaveConflictEvent).size(), 2u);
}

// The gate memory holds the content last captured or taken as the baseline, by the
// millisecond time and the size: a touch within the same millisecond is no change.
TEST_F(IsolatedCopyPassTest, ATouchThatKeepsTheRememberedContentIsNoSave) {
  const std::string opened = record_live_version("same");
  open_copy(opened, "same");
  set_modified_ns(copy_path(), 1'700'000'000'000'000'100);
  pass();
  ASSERT_EQ(copy_state_.mtime_ns, 1'700'000'000'000'000'100);
  // Nanoseconds divided by 1'000'000: the trailing 100 ns are dropped.
  EXPECT_EQ(guard_.gate_memory(isolated_copy_gate_key(context(), copy_path().string()))->fingerprint,
            1'700'000'000'000u);

  // 900 ns is still inside the same millisecond, so the fingerprint is equal though the exact time
  // differs.
  set_modified_ns(copy_path(), 1'700'000'000'000'000'900);
  const int64_t before = clock_->elapsed_ms();
  pass();
  EXPECT_EQ(clock_->elapsed_ms(), before) << "no settle wait";
  // The exact time moves on although nothing was captured.
  EXPECT_EQ(copy_state_.mtime_ns, 1'700'000'000'000'000'900);
  EXPECT_EQ(history_doc().versions.size(), 1u);

  // The same size a millisecond later is a save.
  { std::ofstream(copy_path(), std::ios::binary | std::ios::trunc) << "sane"; }
  // One millisecond on, the fingerprint ends in 001. "sane" is as long as "same", so only the time
  // can give the save away.
  set_modified_ns(copy_path(), 1'700'000'000'001'000'000);
  pass();
  EXPECT_EQ(history_doc().versions.size(), 2u) << watcher_log();
}

TEST_F(IsolatedCopyPassTest, AnEmptyOpenedFromIdNeverConflicts) {
  record_live_version("first");
  // With no opened-from id there is nothing to compare the head with, so the newer head recorded
  // below does not block the capture.
  open_copy("", "first");
  pass();
  record_live_version("a newer head");
  const size_t versions = history_doc().versions.size();
  save(copy_path(), "saved in the copy");
  pass();
  EXPECT_EQ(history_doc().versions.size(), versions + 1);
  EXPECT_TRUE(window_->payloads(kSaveConflictEvent).empty());
  EXPECT_FALSE(peek_pending_save_conflict(*state().services).has_value());
}

TEST_F(IsolatedCopyPassTest, ACopyThatIsNoLongerARegularFileIsLetGoAndNeverRead) {
  const std::string opened = record_live_version("regular");
  open_copy(opened, "regular");
  pass();
  ASSERT_EQ(copy_state_.path, copy_path().string());
  const fs::path target = outside() / "elsewhere.txt";
  { std::ofstream(target) << "changed through a link"; }

  fs::remove(copy_path());
  // The link's target holds other text, so a pass that followed the link would take it for a save.
  fs::create_symlink(target, copy_path());
  pass();
  EXPECT_TRUE(copy_state_.path.empty());
  fs::remove(copy_path());
  // Opening a FIFO for reading normally blocks until a writer comes, so a pass that tried to read
  // it would hang here.
  ASSERT_EQ(::mkfifo(copy_path().c_str(), 0600), 0);
  pass();
  EXPECT_TRUE(copy_state_.path.empty());
  EXPECT_EQ(history_doc().versions.size(), 1u);
}

TEST_F(IsolatedCopyPassTest, AnOpenedLiveFileInsideADriveIsLeftToTheDriveTurn) {
  const std::string opened = record_live_version("live");
  // The context names the live file itself as the opened path, not a copy outside the drive.
  ASSERT_TRUE(history::open_context_begin(state(), kDrive, kFile, opened, live_file().string()).ok());
  pass();
  EXPECT_TRUE(copy_state_.path.empty());
  save(live_file(), "saved in place");
  pass();
  EXPECT_TRUE(copy_state_.path.empty());
  EXPECT_EQ(history_doc().versions.size(), 1u);
  EXPECT_EQ(watcher_log(), "") << "the pass says nothing about a file it does not watch";
}

TEST_F(IsolatedCopyPassTest, AStaleContextIsClearedAndItsCopyNoLongerWatched) {
  const std::string opened = record_live_version("stale");
  open_copy(opened, "stale");
  pass();
  ASSERT_EQ(copy_state_.path, copy_path().string());
  const uint64_t opened_at = context().opened_at_ms;

  clock_->set_wall_ms(static_cast<int64_t>(opened_at + history::kOpenContextFreshMs));
  pass();
  EXPECT_TRUE(context_exists()) << "exactly 8 h old is still fresh";
  // One millisecond past the limit. The save that follows would be captured if the context still
  // counted.
  clock_->set_wall_ms(static_cast<int64_t>(opened_at + history::kOpenContextFreshMs + 1));
  save(copy_path(), "saved too late");
  pass();
  EXPECT_FALSE(context_exists());
  EXPECT_TRUE(copy_state_.path.empty());
  EXPECT_EQ(history_doc().versions.size(), 1u);
  EXPECT_TRUE(fs::exists(copy_path())) << "a copy outside the private temporary folder is not deleted";
}

TEST_F(IsolatedCopyPassTest, ACopyThatKeepsChangingIsNotCapturedAndIsTriedAgain) {
  const std::string opened = record_live_version("busy");
  open_copy(opened, "busy");
  pass();
  save(copy_path(), "being written");
  int n = 0;
  // Each write adds to the file, so its size keeps changing and two looks half a second or more
  // apart do not agree.
  clock_->every(std::chrono::milliseconds(500), std::chrono::seconds(13), [&] {
    { std::ofstream(copy_path(), std::ios::binary | std::ios::app) << n++; }
    set_modified_to_wall(copy_path(), *clock_);
  });
  pass();
  EXPECT_EQ(history_doc().versions.size(), 1u);
  EXPECT_NE(watcher_log().find("isolated driveId=drive-local fileName=art/notes.txt 쓰기 미안정"), std::string::npos);
  // Keeping the old baseline lets the next pass still see the copy as changed; remembering the
  // half-written state could lose the save.
  EXPECT_EQ(copy_state_.path, copy_path().string()) << "state unchanged";
  clock_->advance(std::chrono::seconds(5));  // the writer is done
  pass();
  EXPECT_EQ(history_doc().versions.size(), 2u);
}

}  // namespace
}  // namespace kelvo::watch
