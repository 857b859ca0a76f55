/*
 * Drives a command frame through its life: entering takes the state's lock and runs the ensure
 * steps, the body queues activity entries and events, and finishing writes the entries, frees the
 * lock and then emits the events. The fixture gives each test a state in its own temporary folder,
 * wired to one recording handle shared by the process. That handle probes the lock and reads the
 * log from inside the emit call, which is how the tests see the order of effects rather than just
 * their final result. The closing tests use the lock directly, to separate a holder that was
 * aborted from one that released normally.
 */
#include "core/command_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

#include "core/app_state.h"
#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "core/app_handle.h"
#include "core/io_lock.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether another thread can take the lock right now (a std::mutex must not be tried
// by the thread that holds it).
bool lock_is_free(IoLock& lock) {
  // std::launch::async forces a second thread. The guard is a temporary, so a successful probe
  // gives the lock back before the answer returns. A broken lock also yields an empty guard, so
  // false means held or broken.
  return std::async(std::launch::async, [&lock] { return static_cast<bool>(lock.try_lock()); })
      .get();
}

// Calls lock() on another thread. None when it is still waiting after five seconds
// (the mutex was left held); else whether the guard it gave holds the lock.
std::optional<bool> lock_from_other_thread(const std::shared_ptr<IoLock>& lock) {
  // Both this function and the thread own the promise, so returning on a timeout leaves the stuck
  // thread with valid objects.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  // Detached, since the future of a std::async call would block in its destructor and hang the
  // test when the lock is stuck. The guard lives until the end of the full expression, so the
  // result can arrive just before the lock is released.
  std::thread([lock, done] { done->set_value(static_cast<bool>(lock->lock())); }).detach();
  if (result.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The kinds of the entries in Logs/activity.json as stored on disk.
std::vector<std::string> logged_kinds(const fs::path& root) {
  std::vector<std::string> kinds;
  std::ifstream in(root / "Logs" / "activity.json");
  if (!in) return kinds;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object. A
  // missing file, bad JSON and a log without items therefore all read as an empty list.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains("items")) return kinds;
  for (const auto& item : doc["items"]) kinds.push_back(item.value("kind", ""));
  return kinds;
}

// One event with the lock and log as they stood during its emission. When no state is watched the
// last two fields keep their defaults, so lock_free_at_emit is false without any probe having run.
struct Emitted {
  std::string name;
  std::string payload;
  bool lock_free_at_emit = false;
  std::vector<std::string> logged_at_emit;
};

// The one application handle of this test binary (the slot is written once per
// process). It notes each event with what the watched state looked like right then.
class RecordingHandle : public AppHandle {
 public:
  // The probe uses try_lock on another thread, so an emission made under the lock is recorded as
  // false instead of deadlocking.
  void emit(std::string_view event, std::string_view payload_json) override {
    std::lock_guard lock(mutex_);
    Emitted e{std::string(event), std::string(payload_json)};
    if (watched_) {
      e.lock_free_at_emit = lock_is_free(*watched_->io_lock);
      e.logged_at_emit = logged_kinds(watched_->root);
    }
    emitted_.push_back(std::move(e));
  }

  // Clearing here makes each test start with no events, although the handle outlives them all.
  void watch(AppState* state) {
    std::lock_guard lock(mutex_);
    watched_ = state;
    emitted_.clear();
  }

  // Returns a copy taken under the mutex, so callers can walk it without holding anything.
  std::vector<Emitted> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

 private:
  std::mutex mutex_;
  // Not owned. It must be reset before the watched state is destroyed, which TearDown does.
  AppState* watched_ = nullptr;
  std::vector<Emitted> emitted_;
};

const std::shared_ptr<RecordingHandle>& recorder() {
  static const std::shared_ptr<RecordingHandle> handle = std::make_shared<RecordingHandle>();
  return handle;
}

class CommandFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body; with an empty root, paths such as root / "Logs"
    // would land in the working directory.
    ASSERT_FALSE(temp_.path().empty());
    state_.root = temp_.path();
    state_.services->events = recorder();
    state_.services->record_activity = activity_recorder();
    recorder()->watch(&state_);
  }
  void TearDown() override { recorder()->watch(nullptr); }

  bool root_is_empty() const { return fs::is_empty(state_.root); }

  // Declared before state_, so it is destroyed after it and the folder outlives the state that
  // points there.
  testing::TempFolder temp_;
  AppState state_;
};

TEST_F(CommandFrameTest, BrokenLockFailsBeforeAnyEnsureStep) {
  state_.io_lock->mark_broken();
  int steps_run = 0;
  EnsureStep step = [&](const fs::path&) -> IoStatus {
    ++steps_run;
    return {};
  };

  auto frame = CommandFrame::enter(state_, {step});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "io_error");

  Status ensured = ensure_under_io_lock(state_, {step});
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), "io_error");

  // Both entry points share this counter, so zero shows that neither reached the step.
  EXPECT_EQ(steps_run, 0);
  EXPECT_TRUE(root_is_empty());
  EXPECT_TRUE(recorder()->emitted().empty());
}

TEST_F(CommandFrameTest, EnsureStepsRunInOrderUnderTheLockWithTheRoot) {
  std::vector<std::string> order;
  auto step = [&](std::string name) -> EnsureStep {
    // The name is copied because it is a parameter of the outer lambda and is gone by the time the
    // step runs.
    return [&, name](const fs::path& root) -> IoStatus {
      EXPECT_EQ(root, state_.root);
      EXPECT_FALSE(lock_is_free(*state_.io_lock)) << name << " ran without the lock";
      order.push_back(name);
      return {};
    };
  };

  auto frame = CommandFrame::enter(state_, {step("index"), step("registry"), step("log")});
  ASSERT_TRUE(frame.ok()) << frame.error();
  EXPECT_EQ(frame->root(), state_.root);
  EXPECT_EQ(order, (std::vector<std::string>{"index", "registry", "log"}));
  // The lock taken by enter() stays held after the steps, until finish().
  EXPECT_FALSE(lock_is_free(*state_.io_lock));
  frame->finish();
  EXPECT_TRUE(lock_is_free(*state_.io_lock));
}

struct StepFailureCase {
  const char* name;
  IoError error;
  const char* code;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const StepFailureCase& c, std::ostream* os) { *os << c.name; }

class EnsureStepFailureTest : public CommandFrameTest,
                              public ::testing::WithParamInterface<StepFailureCase> {};

TEST_P(EnsureStepFailureTest, GivesTheStepsCodeAndReleasesTheLock) {
  const StepFailureCase& c = GetParam();
  std::vector<std::string> ran;
  EnsureStep fine = [&](const fs::path&) -> IoStatus {
    ran.push_back("fine");
    return {};
  };
  EnsureStep failing = [&](const fs::path&) -> IoStatus {
    ran.push_back("failing");
    return failure(c.error);
  };
  EnsureStep later = [&](const fs::path&) -> IoStatus {
    ran.push_back("later");
    return {};
  };

  auto frame = CommandFrame::enter(state_, {fine, failing, later});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), c.code);
  // The failing step ends the run: "later" is never reached, and what "fine" did is not repeated.
  EXPECT_EQ(ran, (std::vector<std::string>{"fine", "failing"}));
  EXPECT_TRUE(lock_is_free(*state_.io_lock));
  EXPECT_FALSE(state_.io_lock->broken());

  Status ensured = ensure_under_io_lock(state_, {failing, later});
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), c.code);
  EXPECT_TRUE(lock_is_free(*state_.io_lock));

  // An ordinary step failure leaves no trace on the lock, unlike an exception, so the next frame
  // can enter.
  auto again = CommandFrame::enter(state_, {fine});
  ASSERT_TRUE(again.ok()) << again.error();
}

// The first two cases turn an errno into a code, ENOSPC into "disk_full" for example; the third
// carries its own message, which must come out unchanged. The names become test name suffixes, so
// they hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureStepFailureTest,
    ::testing::Values(
        StepFailureCase{"DiskFull", IoError::from_errno(ENOSPC), "disk_full"},
        StepFailureCase{"PermissionDenied", IoError::from_errno(EACCES), "permission_denied"},
        StepFailureCase{"OwnCodePassesThrough",
                        IoError::with_message(IoErrorKind::invalid_data, "invalid_json"),
                        "invalid_json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandFrameTest, ActivityIsLoggedBeforeReleaseAndEventsFollowTheRelease) {
  auto frame = CommandFrame::enter(state_);
  ASSERT_TRUE(frame.ok()) << frame.error();
  frame->add_activity("history.restore", {{"driveId", "d1"}, {"fileName", "a.txt"}});
  frame->add_event("history:timeline-changed", "{}");
  frame->add_event("open-history-version-progress", "{\"percent\":100}");
  // Nothing happens before finish().
  EXPECT_TRUE(logged_kinds(state_.root).empty());
  EXPECT_TRUE(recorder()->emitted().empty());

  frame->finish();

  auto emitted = recorder()->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "history:timeline-changed");
  EXPECT_EQ(emitted[0].payload, "{}");
  EXPECT_EQ(emitted[1].name, "open-history-version-progress");
  EXPECT_EQ(emitted[1].payload, "{\"percent\":100}");
  for (const Emitted& e : emitted) {
    EXPECT_TRUE(e.lock_free_at_emit) << e.name << " was emitted under the lock";
    // Already on disk at the first event as well as the second: the write comes before both
    // emissions.
    EXPECT_EQ(e.logged_at_emit, std::vector<std::string>{"history.restore"}) << e.name;
  }

  auto items = activity_log_load(state_.root);
  ASSERT_TRUE(items.ok()) << items.error().message;
  ASSERT_EQ(items->items.size(), 1u);
  EXPECT_EQ(items->items[0].meta, nlohmann::json({{"driveId", "d1"}, {"fileName", "a.txt"}}));
}

// A taker that waits for the lock while a frame holds it finds the frame's entries
// already on disk once it gets in.
TEST_F(CommandFrameTest, WaitingTakerSeesTheEntriesWhenItGetsTheLock) {
  recorder()->watch(nullptr);
  auto frame = CommandFrame::enter(state_);
  ASSERT_TRUE(frame.ok()) << frame.error();
  frame->add_activity("history.checkpoint", nullptr);
  frame->add_activity("history.branch_created", {{"branchId", "b1"}});

  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    auto guard = state_.io_lock->lock();
    // The marker keeps a refused lock from looking like an empty log.
    return guard ? logged_kinds(state_.root) : std::vector<std::string>{"<no lock>"};
  });
  started.get_future().wait();
  // Gives the waiter time to block in lock(). If it gets there later, it still finds the entries,
  // so slow scheduling cannot fail the test.
  std::this_thread::sleep_for(20ms);
  frame->finish();

  std::vector<std::string> seen = waiter.get();
  // Sorted so that the check does not depend on the order in which the log stores its entries.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"history.branch_created", "history.checkpoint"}));
}

TEST_F(CommandFrameTest, FinishRunsOnceAlsoFromTheDestructor) {
  {
    auto frame = CommandFrame::enter(state_);
    ASSERT_TRUE(frame.ok()) << frame.error();
    frame->add_activity("history.note", nullptr);
    frame->add_event("history:timeline-changed", "{}");
    frame->finish();
    // A repeated finish() would show up below as a second "history.note" entry and a third event.
    frame->finish();
  }
  {
    auto frame = CommandFrame::enter(state_);
    ASSERT_TRUE(frame.ok()) << frame.error();
    frame->add_activity("history.pin", nullptr);
    // No finish() here: leaving the scope normally makes the destructor do it.
    frame->add_event("history:pinned", "{}");
  }
  auto emitted = recorder()->emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "history:timeline-changed");
  EXPECT_EQ(emitted[1].name, "history:pinned");
  EXPECT_TRUE(emitted[1].lock_free_at_emit);
  std::vector<std::string> kinds = logged_kinds(state_.root);
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"history.note", "history.pin"}));
  EXPECT_TRUE(lock_is_free(*state_.io_lock));
}

TEST_F(CommandFrameTest, AbandonReleasesWithoutEffects) {
  {
    auto frame = CommandFrame::enter(state_);
    ASSERT_TRUE(frame.ok()) << frame.error();
    frame->add_activity("history.restore", {{"driveId", "d1"}});
    frame->add_event("history:timeline-changed", "{}");
    frame->abandon();
    EXPECT_TRUE(lock_is_free(*state_.io_lock));
    // Neither this call nor the destructor may bring back what abandon() dropped.
    frame->finish();
  }
  EXPECT_TRUE(root_is_empty());
  EXPECT_TRUE(recorder()->emitted().empty());
  EXPECT_FALSE(state_.io_lock->broken());
}

TEST_F(CommandFrameTest, UnwritableActivityLogStillReleasesAndEmits) {
  // A plain file where the Logs folder belongs: the entry cannot be written.
  std::ofstream(state_.root / "Logs") << "not a folder";
  auto frame = CommandFrame::enter(state_);
  ASSERT_TRUE(frame.ok()) << frame.error();
  frame->add_activity("history.restore", nullptr);
  frame->add_event("history:timeline-changed", "{}");
  // The failed log write must not keep the lock held or hold back the event.
  frame->finish();

  auto emitted = recorder()->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_TRUE(emitted[0].lock_free_at_emit);
  EXPECT_TRUE(fs::is_regular_file(state_.root / "Logs"));
  EXPECT_FALSE(state_.io_lock->broken());
}

TEST_F(CommandFrameTest, EnsureUnderIoLockRunsStepsAndReleases) {
  int steps_run = 0;
  EnsureStep step = [&](const fs::path& root) -> IoStatus {
    EXPECT_EQ(root, state_.root);
    EXPECT_FALSE(lock_is_free(*state_.io_lock));
    ++steps_run;
    return {};
  };
  // The same step is passed twice, hence the count of two.
  Status ensured = ensure_under_io_lock(state_, {step, step});
  ASSERT_TRUE(ensured.ok()) << ensured.error();
  EXPECT_EQ(steps_run, 2);
  EXPECT_TRUE(lock_is_free(*state_.io_lock));
  EXPECT_TRUE(recorder()->emitted().empty());
}

TEST_F(CommandFrameTest, ExceptionThroughAFrameBreaksTheLock) {
  try {
    auto frame = CommandFrame::enter(state_);
    ASSERT_TRUE(frame.ok()) << frame.error();
    frame->add_activity("history.checkpoint", nlohmann::json::object());
    frame->add_event("history:timeline-changed", "{}");
    // Unwinding destroys the frame while it holds the lock, which marks the lock as broken instead
    // of finishing the frame.
    throw std::runtime_error("body aborted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(state_.io_lock->broken());
  // An aborted body reports nothing it did not finish.
  EXPECT_FALSE(std::filesystem::exists(state_.root / "Logs/activity.json"));
  // The break lasts: a later frame is refused with the same code as after mark_broken().
  auto next = CommandFrame::enter(state_);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), "io_error");
}

TEST(IoLock, GuardDestroyedDuringUnwindingBreaksTheLock) {
  auto lock = std::make_shared<IoLock>();
  try {
    IoLock::Guard guard = lock->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder aborted");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock->broken());

  // Takers get empty guards and the mutex is left free each time: a second
  // lock() on another thread, and one on this thread, still return.
  for (int i = 0; i < 2; ++i) {
    // An optional holding false means the taker got through and was refused; an empty optional
    // would mean it hung.
    EXPECT_EQ(lock_from_other_thread(lock), std::optional<bool>(false)) << "taker " << i;
  }
  EXPECT_FALSE(lock->lock());
  EXPECT_FALSE(lock->lock());
  EXPECT_FALSE(lock->try_lock());
  EXPECT_FALSE(lock->try_lock());
  EXPECT_EQ(lock_from_other_thread(lock), std::optional<bool>(false));
  EXPECT_TRUE(lock->broken());
}

// A guard taken and released inside a destructor that runs during unwinding did
// not end abnormally itself: the lock stays usable.
TEST(IoLock, GuardTakenDuringUnwindingAndReleasedNormallyDoesNotBreak) {
  struct CleanupUnderLock {
    IoLock& lock;
    bool held = false;
    // An exception is in flight both when this guard is taken and when it is released, so that
    // alone must not count as an aborted holder.
    ~CleanupUnderLock() {
      IoLock::Guard guard = lock.lock();
      held = static_cast<bool>(guard);
    }
  };
  auto lock = std::make_shared<IoLock>();
  try {
    CleanupUnderLock cleanup{*lock};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock->broken());
  EXPECT_EQ(lock_from_other_thread(lock), std::optional<bool>(true));
}

TEST(IoLock, TryLockOnAHeldLockIsEmptyAndDoesNotBreak) {
  auto lock = std::make_shared<IoLock>();
  {
    IoLock::Guard holder = lock->lock();
    ASSERT_TRUE(holder);
    EXPECT_FALSE(lock_is_free(*lock));
    EXPECT_FALSE(lock->broken());
    // Moving the guard keeps the lock held by the new owner.
    IoLock::Guard moved = std::move(holder);
    // The moved-from guard must be empty, or both guards would release the same mutex.
    EXPECT_FALSE(holder);
    EXPECT_TRUE(moved);
    EXPECT_FALSE(lock_is_free(*lock));
    // Releases ahead of the scope's end; destroying the two empty guards afterwards must leave the
    // lock unbroken.
    moved.release();
    EXPECT_FALSE(moved);
    EXPECT_TRUE(lock_is_free(*lock));
  }
  EXPECT_FALSE(lock->broken());
  IoLock::Guard again = lock->try_lock();
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace kelvo
