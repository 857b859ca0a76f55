// The thumbnail worker's queue and thread, with a job runner of the test's own that
// records the order jobs run in and can hold the worker busy.
#include "previews/version_thumb_worker.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "history/versions/timeline_events.h"
#include "previews/version_thumb_drawing.h"
#include "support/diagnostic_log_lines.h"
#include "support/process_threads.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

using namespace std::chrono_literals;

// Records every job it runs; while held, the first job waits until released.
class ThumbJobRecorder {
 public:
  // The returned function holds a pointer to this recorder, so the recorder must outlive any
  // worker that was given it. Tests declare the recorder before the worker for that reason. Each
  // job that doesn't throw reports the same `attached` result.
  VersionThumbJobRunner runner(bool attached = false) {
    return [this, attached](const AppState&, const VersionThumbJob& job) {
      std::unique_lock guard(lock_);
      // Recorded before the wait, so wait_started() can see a job that is still held, and before
      // the throw below, so a failing job is listed too.
      ran_.push_back(job);
      changed_.notify_all();
      // The wait gives up `lock_` while the job is held, which lets the test call ran() and
      // release() meanwhile. Once released, later jobs pass straight through.
      changed_.wait(guard, [&] { return !held_; });
      if (job.version_id.starts_with("throw")) throw std::runtime_error("render exploded");
      return attached;
    };
  }
  // One way only: nothing sets `held_` again. Called before the first enqueue, it makes a recorder
  // that never holds a job; a test that needs a fresh hold makes a new recorder.
  void release() {
    std::lock_guard guard(lock_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `n` jobs have started.
  bool wait_started(size_t n) {
    // Counts jobs started, not ended. The ten seconds bound a failing test: it gets false instead
    // of hanging.
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return ran_.size() >= n; });
  }
  // Returns a copy taken under the lock, because the worker's thread may still be appending.
  std::vector<VersionThumbJob> ran() {
    std::lock_guard guard(lock_);
    return ran_;
  }
  // Takes no lock itself: ran() already does, and locking a std::mutex twice on one thread is not
  // allowed.
  std::vector<std::string> ran_ids() {
    std::vector<std::string> ids;
    for (const auto& job : ran()) ids.push_back(job.version_id);
    return ids;
  }

 private:
  // Guards `held_` and `ran_`, which the test's thread and the worker's thread both touch.
  std::mutex lock_;
  // Serves two conditions, a job started and the hold released, so every notification wakes all
  // waiters and each checks its own predicate.
  std::condition_variable changed_;
  bool held_ = true;
  std::vector<VersionThumbJob> ran_;
};

// Drive and file are the same for every job, so jobs differ by version id and source alone, and
// the log texts expected below can spell out "drive-1" and "poster.psd". The proof and the drawing
// are left for a test to set.
VersionThumbJob thumb_job_for(std::string version_id, std::optional<std::filesystem::path> source = std::nullopt) {
  return VersionThumbJob{"/data", "drive-1", "poster.psd", std::move(version_id), std::move(source)};
}

// Workers are locals of the test bodies, so they are destroyed before the state and the recorder
// they use, which are members here.
class VersionThumbWorkerTest : public ::testing::Test {
 protected:
  // A worker whose first job ("busy") is running and held.
  std::unique_ptr<VersionThumbWorker> busy_worker(bool attached = false) {
    auto worker = std::make_unique<VersionThumbWorker>(state_, recorder_.runner(attached));
    worker->enqueue(thumb_job_for("busy"), ThumbQueuePriority::normal);
    // Waiting for the start takes "busy" off the queue, so later queued() counts leave it out and
    // whatever is enqueued next stays waiting until the release. This is an EXPECT because an
    // ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(recorder_.wait_started(1));
    return worker;
  }

  // Lets the held jobs go, waits for the worker's queue to empty and sets `ran` to every
  // job run, in order.
  void run_released(VersionThumbWorker& worker, std::vector<VersionThumbJob>& ran) {
    // Must come before the drain, which would otherwise wait on the held job until its ten seconds
    // ran out. The result goes through a parameter since ASSERT_TRUE needs a void function;
    // callers wrap the call in ASSERT_NO_FATAL_FAILURE because a failed assertion ends only this
    // helper.
    recorder_.release();
    ASSERT_TRUE(worker.drain(10s));
    ran = recorder_.ran();
  }

  // Declared before `state_`, whose initializer reads its path; members are initialized in the
  // order of declaration.
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  ThumbJobRecorder recorder_;
};

TEST_F(VersionThumbWorkerTest, PerfLineNamesTheJobAsItIs) {
  // The space in "v 1" must come through without quotes or escapes.
  EXPECT_EQ(version_thumb_worker_perf_line(thumb_job_for("v 1"), true, 3, 42),
            "[perf] version_thumb_worker drive=drive-1 file=poster.psd versionId=v 1 attached=true queue_depth=3 "
            "elapsed_ms=42");
  EXPECT_EQ(version_thumb_worker_perf_line(thumb_job_for("v"), false, 0, 0),
            "[perf] version_thumb_worker drive=drive-1 file=poster.psd versionId=v attached=false queue_depth=0 "
            "elapsed_ms=0");
}

TEST_F(VersionThumbWorkerTest, FocusJobRunsBeforeTenWaitingNormalJobs) {
  auto worker = busy_worker();
  // "focus" is listed ahead of n0 to n9 although it is enqueued after them.
  std::vector<std::string> expected = {"busy", "focus"};
  for (int i = 0; i < 10; ++i) {
    worker->enqueue(thumb_job_for("n" + std::to_string(i)), ThumbQueuePriority::normal);
    expected.push_back("n" + std::to_string(i));
  }
  worker->enqueue(thumb_job_for("focus"), ThumbQueuePriority::priority);
  // Ten normal jobs and one priority job; the running "busy" is not counted.
  EXPECT_EQ(worker->queued(), 11u);
  recorder_.release();
  ASSERT_TRUE(worker->drain(10s));
  EXPECT_EQ(recorder_.ran_ids(), expected);
}

TEST_F(VersionThumbWorkerTest, IdleWorkerWakesForAFocusRequest) {
  VersionThumbWorker worker(state_, recorder_.runner());
  // Released before anything is queued, so the focus job isn't held and the worker can be joined
  // when it goes out of scope.
  recorder_.release();
  worker.enqueue(thumb_job_for("focus"), ThumbQueuePriority::priority);
  ASSERT_TRUE(recorder_.wait_started(1));
  EXPECT_EQ(recorder_.ran_ids(), std::vector<std::string>{"focus"});
}

TEST_F(VersionThumbWorkerTest, DuplicateMovesToThePriorityListCarryingTheCapturedFile) {
  const auto captured = root_.path() / "captured.psd";
  const auto other = root_.path() / "other.psd";
  // `warm_source` is the path given by the second request for "V", and `carried` is the path the
  // merged job must run with. Neither other.psd nor gone.psd is ever written, so captured.psd is
  // the only one that can exist.
  const struct {
    const char* name;
    bool keep_captured;
    std::optional<std::filesystem::path> warm_source;
    std::optional<std::filesystem::path> carried;
  } cases[] = {
      {"captured file exists", true, std::nullopt, captured},
      {"captured file deleted meanwhile", false, std::nullopt, captured},
      {"an existing file wins over the new job's missing one", true, root_.path() / "gone.psd", captured},
      {"the new job's path when none exists", false, other, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A recorder of its own for each case, since the fixture's could not be held again after the
    // first release.
    ThumbJobRecorder recorder;
    VersionThumbWorker worker(state_, recorder.runner());
    worker.enqueue(thumb_job_for("busy"), ThumbQueuePriority::normal);
    ASSERT_TRUE(recorder.wait_started(1));
    // Written anew each time, because an earlier case may have removed it.
    testing::put(captured, "psd");
    worker.enqueue(thumb_job_for("V", captured), ThumbQueuePriority::normal);
    worker.enqueue(thumb_job_for("W"), ThumbQueuePriority::normal);
    // Removed between the two requests for "V", so the file exists when the first is queued and is
    // gone when the second is merged.
    if (!c.keep_captured) std::filesystem::remove(captured);
    worker.enqueue(thumb_job_for("V", c.warm_source), ThumbQueuePriority::priority);
    EXPECT_EQ(worker.queued(), 2u) << "one job per version";
    recorder.release();
    ASSERT_TRUE(worker.drain(10s));
    const auto ran = recorder.ran();
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[1].version_id, "V") << "lifted onto the priority list";
    EXPECT_EQ(ran[1].source_path, c.carried);
    EXPECT_EQ(ran[2].version_id, "W");
  }
}

TEST_F(VersionThumbWorkerTest, RepeatedIdsMergeAndCaseDifferentIdsStayApart) {
  auto worker = busy_worker();
  // The second "A" takes the place of the first and goes to the back: A, B becomes B, A, and then
  // "a" is added as a version of its own. That leaves three jobs, not four.
  for (const char* id : {"A", "B", "A", "a"}) worker->enqueue(thumb_job_for(id), ThumbQueuePriority::priority);
  EXPECT_EQ(worker->queued(), 3u);
  recorder_.release();
  ASSERT_TRUE(worker->drain(10s));
  EXPECT_EQ(recorder_.ran_ids(), (std::vector<std::string>{"busy", "B", "A", "a"}));
}

TEST_F(VersionThumbWorkerTest, AJobThatThrowsIsLoggedAndTheWorkerGoesOn) {
  auto worker = busy_worker();
  worker->enqueue(thumb_job_for("throw-1"), ThumbQueuePriority::normal);
  worker->enqueue(thumb_job_for("after"), ThumbQueuePriority::normal);
  // Set up while "busy" is still held, as is the capture of standard error, so both are in place
  // before the failing job runs.
  testing::DiagnosticLogLines diagnostics(root_.path());
  ::testing::internal::CaptureStderr();
  recorder_.release();
  // Kept in a variable and asserted only after the captured text is fetched: an assertion that
  // failed here would leave standard error captured.
  const bool drained = worker->drain(10s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(drained);
  EXPECT_EQ(recorder_.ran_ids(), (std::vector<std::string>{"busy", "throw-1", "after"}));
  // The failure is an error, on standard error; the timing lines are the diagnostic log's.
  EXPECT_NE(err.find("[version_thumb_worker] job failed drive=drive-1 file=poster.psd versionId=throw-1: "
                     "render exploded"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[perf]"), std::string::npos) << err;
  const std::string log = diagnostics.text();
  // The depth is what still waits when the job ends: "after" is queued behind the failed job,
  // giving 1, and nothing is behind "after", giving 0. A job that throws has its timing line too,
  // as not attached.
  EXPECT_NE(log.find("versionId=throw-1 attached=false queue_depth=1 elapsed_ms="), std::string::npos) << log;
  EXPECT_NE(log.find("versionId=after attached=false queue_depth=0 elapsed_ms="), std::string::npos) << log;
}

TEST_F(VersionThumbWorkerTest, AFullListDropsItsOldestJob) {
  auto worker = busy_worker();
  ::testing::internal::CaptureStderr();
  // The bound is inclusive, so one job more than the list holds is queued. The worker is held and
  // takes none away, so the last one pushes out n0.
  for (size_t i = 0; i <= kVersionThumbListMax; ++i) {
    worker->enqueue(thumb_job_for("n" + std::to_string(i)), ThumbQueuePriority::normal);
  }
  worker->enqueue(thumb_job_for("focus"), ThumbQueuePriority::priority);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A full normal list plus the one priority job, which displaced nothing.
  EXPECT_EQ(worker->queued(), kVersionThumbListMax + 1) << "the priority list has its own room";
  EXPECT_NE(err.find("[version_thumb_worker] queue full, dropped drive=drive-1 file=poster.psd versionId=n0\n"),
            std::string::npos)
      << err;
  // The release comes first because stop() waits for the running job. Stopping rather than
  // draining drops the waiting jobs instead of running a full list.
  recorder_.release();
  worker->stop();
}

TEST_F(VersionThumbWorkerTest, StopLetsTheRunningJobEndDropsTheRestAndJoins) {
  auto worker = busy_worker();
  for (const char* id : {"a", "b", "c"}) worker->enqueue(thumb_job_for(id), ThumbQueuePriority::normal);
  // stop() blocks until the running job ends, so the release has to come from another thread. The
  // pause lets stop() begin while "busy" is still held, so that a, b and c are dropped and not
  // run.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    recorder_.release();
  });
  worker->stop();
  releaser.join();
  EXPECT_EQ(recorder_.ran_ids(), std::vector<std::string>{"busy"});
  EXPECT_EQ(worker->queued(), 0u);
  worker->enqueue(thumb_job_for("late"), ThumbQueuePriority::priority);
  EXPECT_EQ(worker->queued(), 0u) << "a stopped worker takes no job";
}

TEST_F(VersionThumbWorkerTest, AJobForAStateThatIsGoneIsDropped) {
  auto state = make_app_state(root_.path());
  VersionThumbWorker worker(state, recorder_.runner());
  recorder_.release();
  // Gives up the test's own reference before the job is queued. The worker must not keep the state
  // alive itself, or the job would run and be recorded.
  state.reset();
  worker.enqueue(thumb_job_for("v"), ThumbQueuePriority::normal);
  // A dropped job still counts as dealt with, so the drain ends normally.
  ASSERT_TRUE(worker.drain(10s));
  EXPECT_TRUE(recorder_.ran().empty());
}

// Stands in for the application's event channel. Its members are public so that a test can hold
// `lock` while it reads both lists.
class ThumbWorkerEvents final : public AppHandle {
 public:
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard guard(lock);
    // The views are copied into a string of our own, as they need not outlive the call. Text and
    // time are added under one lock, so seen[i] and seen_at[i] describe the same event.
    seen.push_back(std::string(event) + " " + std::string(payload));
    seen_at.push_back(std::chrono::steady_clock::now());
    changed.notify_all();
  }
  bool wait_seen(size_t n) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return seen.size() >= n; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;
  std::vector<std::chrono::steady_clock::time_point> seen_at;
};

// Built in the form emit() records: the event name, a space, the payload.
const std::string kThumbnailsToldOf =
    std::string(history::kHistoryTimelineChangedEvent) + " " + std::string(history::kThumbnailsAttachedPayload);

TEST_F(VersionThumbWorkerTest, AnAttachedThumbnailTellsThePagesAndNoneDoesNot) {
  auto events = std::make_shared<ThumbWorkerEvents>();
  state_->services->events = events;
  // Both workers report to the same `events`, so the single entry expected at the end can only be
  // the attached run's.
  for (bool attached : {false, true}) {
    ThumbJobRecorder recorder;
    VersionThumbWorker worker(state_, recorder.runner(attached));
    recorder.release();
    worker.enqueue(thumb_job_for("v"), ThumbQueuePriority::normal);
    ASSERT_TRUE(worker.drain(10s));
  }
  std::lock_guard guard(events->lock);
  // Told as thumbnails only: the tray, which lists versions and files, has nothing new.
  EXPECT_EQ(events->seen, std::vector<std::string>{kThumbnailsToldOf});
}

// A walk's pictures come a few a second; the page is told at most once a window, and
// the last ones are told of too.
TEST_F(VersionThumbWorkerTest, ThumbnailsAttachedInQuickSuccessionAreToldOfOnceAWindowTheLastOnesIncluded) {
  auto events = std::make_shared<ThumbWorkerEvents>();
  state_->services->events = events;
  ThumbJobRecorder recorder;
  VersionThumbWorker worker(state_, recorder.runner(true));
  recorder.release();
  constexpr size_t kJobs = 6;
  for (size_t i = 0; i < kJobs; ++i) worker.enqueue(thumb_job_for("v" + std::to_string(i)), ThumbQueuePriority::normal);
  ASSERT_TRUE(worker.drain(10s)) << "the drain waits for the owed announcement too";
  const auto drained = std::chrono::steady_clock::now();
  std::lock_guard guard(events->lock);
  // For example, if all six jobs end within the first window, v0 is told of at once and v1 to v5
  // share one later event, which makes two. A slow machine may spread them over more windows, so
  // the count is bounded and not fixed.
  ASSERT_GE(events->seen.size(), 2u) << "the first at once, the others once the window passed";
  EXPECT_LT(events->seen.size(), kJobs);
  for (const auto& seen : events->seen) EXPECT_EQ(seen, kThumbnailsToldOf);
  // Starts at 1 because each event is compared with the one before it.
  for (size_t i = 1; i < events->seen_at.size(); ++i) {
    EXPECT_GE(events->seen_at[i] - events->seen_at[i - 1], kVersionThumbAnnouncementWindow);
  }
  EXPECT_LE(events->seen_at.back(), drained);
  // Only the announcements are merged; each job still runs.
  EXPECT_EQ(recorder.ran().size(), kJobs);
}

TEST_F(VersionThumbWorkerTest, AStopWithinTheWindowStillTellsOfTheLastThumbnail) {
  auto events = std::make_shared<ThumbWorkerEvents>();
  state_->services->events = events;
  ThumbJobRecorder recorder;
  VersionThumbWorker worker(state_, recorder.runner(true));
  recorder.release();
  worker.enqueue(thumb_job_for("first"), ThumbQueuePriority::normal);
  // Waiting for the first event makes sure the second thumbnail is not simply announced together
  // with it.
  ASSERT_TRUE(events->wait_seen(1)) << "a first thumbnail is told of at once";
  worker.enqueue(thumb_job_for("second"), ThumbQueuePriority::normal);
  // stop() drops jobs that still wait, so the second must have started before the stop for its
  // thumbnail to be owed.
  ASSERT_TRUE(recorder.wait_started(2));
  worker.stop();
  std::lock_guard guard(events->lock);
  EXPECT_EQ(events->seen.size(), 2u);
}

// A queued job runs as it was queued, field for field and byte for byte: a source path
// absent stays absent, an empty one stays present, odd bytes stay as they are.
TEST_F(VersionThumbWorkerTest, AQueuedJobRunsWithEveryFieldAsQueued) {
  auto worker = busy_worker();
  using namespace std::string_literals;
  // Values at the edges of their types: 1ull << 40 doesn't fit in 32 bits, and -5 would not
  // survive an unsigned field, so a narrowed or converted copy would show.
  const VersionThumbSourceProof proof{UINT64_MAX, 7, 1ull << 40, -5, INT64_MAX, std::string(64, 'f')};
  // The ids differ so that no two jobs merge. The `s` suffix keeps the zero byte inside the second
  // file name; a plain literal would end at "a". That job's source is an empty path, which must
  // not turn into an absent one.
  const std::vector<VersionThumbJob> jobs = {
      {"/data/root", "drive-1", "art/poster.psd", "v1", std::nullopt, proof},
      {"", "", "a\0b/c\xff.txt"s, "ev_\x01", std::filesystem::path()},
      {"/d", std::string(300, 'x'), "f", "v3", std::filesystem::path("/work/art/poster (1).psd"),
       VersionThumbSourceProof{1, 2, 3, 4, 5, ""}},
  };
  for (const auto& job : jobs) worker->enqueue(job, ThumbQueuePriority::normal);
  std::vector<VersionThumbJob> ran;
  ASSERT_NO_FATAL_FAILURE(run_released(*worker, ran));
  ASSERT_EQ(ran.size(), jobs.size() + 1);
  // ran[0] is "busy", so the job queued at i ran at i + 1.
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ran[i + 1].data_root, jobs[i].data_root);
    EXPECT_EQ(ran[i + 1].drive_id, jobs[i].drive_id);
    EXPECT_EQ(ran[i + 1].file_name, jobs[i].file_name);
    EXPECT_EQ(ran[i + 1].version_id, jobs[i].version_id);
    EXPECT_EQ(ran[i + 1].source_path, jobs[i].source_path);
    EXPECT_EQ(ran[i + 1].source_proof, jobs[i].source_proof);
  }
  EXPECT_EQ(worker->queued(), 0u);
}

// The pictures a capture drew go with its job, also when a warm request for the same
// version is merged into it; a job for another version carries none.
TEST_F(VersionThumbWorkerTest, AQueuedJobRunsWithThePicturesDrawnForItsVersion) {
  const auto notes = root_.path() / "notes.txt";
  testing::put(notes, "the notes\n");
  auto drawing = VersionThumbDrawing::start(::open(notes.c_str(), O_RDONLY | O_CLOEXEC), "notes.txt", 0, 0);
  // Without this check a null drawing would compare equal to a lost one further down, and the test
  // would pass for nothing.
  ASSERT_TRUE(drawing);
  auto worker = busy_worker();
  VersionThumbJob captured = thumb_job_for("V");
  captured.drawing = drawing;
  worker->enqueue(captured, ThumbQueuePriority::normal);
  // Brings no drawing of its own, so the one "V" runs with must have come from the job it was
  // merged with.
  worker->enqueue(thumb_job_for("V"), ThumbQueuePriority::priority);
  worker->enqueue(thumb_job_for("W"), ThumbQueuePriority::normal);
  std::vector<VersionThumbJob> ran;
  ASSERT_NO_FATAL_FAILURE(run_released(*worker, ran));
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[1].version_id, "V");
  // Compares pointers: it must be the very same drawing, not another one of the same file.
  EXPECT_EQ(ran[1].drawing, drawing);
  EXPECT_EQ(ran[2].version_id, "W");
  EXPECT_EQ(ran[2].drawing, nullptr);
}

// A drawing let go by its holder, or displaced by a newer one for its version, is let
// go on the worker's thread between two jobs: the caller, a capture under its locks,
// never waits for the picture being drawn.
TEST_F(VersionThumbWorkerTest, DrawingsLetGoOrDisplacedAreLetGoOnTheWorkersThread) {
  const auto notes = root_.path() / "notes.txt";
  testing::put(notes, "the notes\n");
  // Opens the file afresh on each call, so every drawing has its own descriptor.
  const auto start = [&] {
    return VersionThumbDrawing::start(::open(notes.c_str(), O_RDONLY | O_CLOEXEC), "notes.txt", 0, 0);
  };
  for (const bool displaced : {false, true}) {
    SCOPED_TRACE(displaced ? "displaced" : "let go");
    ThumbJobRecorder recorder;
    VersionThumbWorker worker(state_, recorder.runner());
    worker.enqueue(thumb_job_for("busy"), ThumbQueuePriority::normal);
    ASSERT_TRUE(recorder.wait_started(1));
    auto drawing = start();
    ASSERT_TRUE(drawing);
    // Watches the drawing without keeping it alive. The test moves its own reference away in both
    // branches, so expiry depends on the worker alone.
    std::weak_ptr<const VersionThumbDrawing> seen = drawing;
    if (displaced) {
      VersionThumbJob first = thumb_job_for("V");
      first.drawing = std::move(drawing);
      worker.enqueue(std::move(first), ThumbQueuePriority::normal);
      VersionThumbJob second = thumb_job_for("V");
      second.drawing = start();
      ASSERT_TRUE(second.drawing);
      // Same version id, so this job's drawing displaces the first one. The first is never run,
      // and so never copied into the recorder's list, which would keep it alive.
      worker.enqueue(std::move(second), ThumbQueuePriority::normal);
    } else {
      worker.let_go(std::move(drawing));
    }
    // The worker is busy: the drawing was not let go on this thread.
    EXPECT_FALSE(seen.expired());
    recorder.release();
    // The drain covers drawings waiting to be let go as well as jobs, which is why the check after
    // it needs no further wait.
    ASSERT_TRUE(worker.drain(10s));
    EXPECT_TRUE(seen.expired());
    worker.stop();
  }
}

// A capture that read an open descriptor queues its proof without a path (the job finds
// the drive's file by it): a warm request for the same version keeps it; a source path
// carried takes its own job's proof along.
TEST_F(VersionThumbWorkerTest, AMergedJobKeepsTheProofOfTheSourceItCarries) {
  const auto captured = root_.path() / "captured.psd";
  testing::put(captured, "psd");
  // The two proofs differ in every field, so a mix of both would match neither.
  const VersionThumbSourceProof by_descriptor{1, 2, 3, 4, 5, "a"};
  const VersionThumbSourceProof by_path{6, 7, 8, 9, 10, "b"};
  auto worker = busy_worker();
  VersionThumbJob read_by_descriptor = thumb_job_for("V");
  read_by_descriptor.source_proof = by_descriptor;
  worker->enqueue(read_by_descriptor, ThumbQueuePriority::normal);
  worker->enqueue(thumb_job_for("V"), ThumbQueuePriority::priority);
  VersionThumbJob read_by_path = thumb_job_for("W", captured);
  read_by_path.source_proof = by_path;
  worker->enqueue(read_by_path, ThumbQueuePriority::normal);
  VersionThumbJob warm = thumb_job_for("W");
  // This request has a proof but no path, while the queued one has a path and its own proof. The
  // path is carried over, so the result must be `by_path`: `by_descriptor` would pair the path
  // with the proof of another read.
  warm.source_proof = by_descriptor;
  worker->enqueue(warm, ThumbQueuePriority::priority);
  std::vector<VersionThumbJob> ran;
  ASSERT_NO_FATAL_FAILURE(run_released(*worker, ran));
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[1].version_id, "V");
  EXPECT_EQ(ran[1].source_proof, by_descriptor);
  EXPECT_EQ(ran[2].version_id, "W");
  EXPECT_EQ(ran[2].source_path, captured);
  EXPECT_EQ(ran[2].source_proof, by_path);
}

// Each job ended, attached or not, failed or not, is told to the services' hook for
// background work (the desktop gives freed memory back through it while no window is
// shown), on the worker's thread.
TEST_F(VersionThumbWorkerTest, EveryJobEndedIsToldAsBackgroundWork) {
  // Declared before the worker, as is the list, so both still exist whenever its thread calls the
  // hook.
  std::mutex lock;
  std::vector<std::thread::id> told;
  state_->services->background_work_done = [&] {
    std::lock_guard guard(lock);
    told.push_back(std::this_thread::get_id());
  };
  VersionThumbWorker worker(state_, recorder_.runner(true));
  recorder_.release();
  // "throw-b" makes the runner throw, so the count of three below includes a failed job.
  for (const char* id : {"a", "throw-b", "c"}) worker.enqueue(thumb_job_for(id), ThumbQueuePriority::normal);
  ASSERT_TRUE(worker.drain(10s));
  std::lock_guard guard(lock);
  ASSERT_EQ(told.size(), 3u);
  EXPECT_NE(told.front(), std::this_thread::get_id());
  // The hook refers to locals of this test, while the state lives on in the fixture, so it is
  // cleared before they go.
  state_->services->background_work_done = nullptr;
}

TEST_F(VersionThumbWorkerTest, InstalledWorkerIsTheServicesQueueAndItsThreadIsNamed) {
  auto worker = install_version_thumb_worker(state_);
  // The services look the queue up by its interface type and must return this same object, not a
  // second queue.
  EXPECT_EQ(state_->services->find<VersionThumbQueue>(), worker.get());
  // The name is 15 characters long, the most Linux keeps for a thread.
  EXPECT_GE(kelvo::testing::threads_named("version-thumb-w"), 1);
  // Finishing goes through the services and not the worker pointer, yet this worker must refuse
  // the job that follows.
  finish_version_thumb_worker(*state_->services, 0ms);
  worker->enqueue(thumb_job_for("late"), ThumbQueuePriority::priority);
  EXPECT_EQ(worker->queued(), 0u) << "finished at the program's end";
}

}  // namespace
}  // namespace kelvo::previews
