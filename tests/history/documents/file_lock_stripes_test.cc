// The lock stripes of history documents, with real threads.
#include "history/documents/file_lock_stripes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

using namespace std::chrono_literals;

// One data root for the stripes' lock files of this test program.
const std::filesystem::path& stripes_data_root() {
  // Built at the first call and kept until the program exits, so the tests here share one set of
  // lock files. A guard that outlived its test would hold off a later test whose file falls on the
  // same stripe.
  static kelvo::testing::TempFolder root;
  return root.path();
}

// Flags one thread raises and another waits for.
class Signals {
 public:
  // The flags are plain bools because they are written here and read in wait under the same mutex.
  // notify_all is needed as one condition variable serves several flags: a single wake-up could go
  // to a thread waiting for another flag.
  void raise(bool& flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    flag = true;
    changed_.notify_all();
  }
  // Gives the flag's value when the wait ends, so false means the limit passed. The flag is
  // checked before sleeping, so one raised earlier is not missed. Tests that expect a thread to
  // stay blocked pass a short limit, since they spend all of it.
  bool wait(const bool& flag, std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return flag; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

TEST(HistoryLockStripeIndex, IsTheFixedLowBitsOfTheNamesHash) {
  struct Case {
    std::string drive, file;
    size_t stripe;
  };
  // The numbers are pinned because the stripe picks the lock file: two processes that mapped one
  // name to different stripes would lock different files and not exclude each other. Empty names
  // have a stripe too.
  const Case cases[] = {
      {"drive_local_1", "Docs/report.psd", 30},
      {"drive_local_1", "docs/report.psd", 55},  // names are taken exactly as given
      {"drive_webdav_7", "보고서.psd", 42},
      {"", "", 14},
  };
  for (const auto& c : cases) EXPECT_EQ(history_lock_stripe_index(c.drive, c.file), c.stripe) << c.file;
}

TEST(HistoryFileLock, SecondTakerOfTheSameFileWaitsForTheFirstGuardToEnd) {
  Signals signals;
  bool waiter_started = false;
  bool waiter_acquired = false;
  // Atomic because the waiter reads it without the mutex of Signals. The plain waiter_saw_release
  // is read only after the join.
  std::atomic<bool> first_released{false};
  bool waiter_saw_release = false;

  auto first = history_file_lock(stripes_data_root(), "drive_local_1", "Docs/report.psd");
  ASSERT_TRUE(first);
  std::thread waiter([&] {
    signals.raise(waiter_started);
    auto second = history_file_lock(stripes_data_root(), "drive_local_1", "Docs/report.psd");
    waiter_saw_release = first_released.load();
    signals.raise(waiter_acquired);
  });
  ASSERT_TRUE(signals.wait(waiter_started));
  // While the first guard lives the waiter cannot get through (a correct lock never
  // lets it, however long this waits).
  EXPECT_FALSE(signals.wait(waiter_acquired, 100ms));
  // Set before the release: in the other order the waiter could get the lock and still read false,
  // failing the test with a correct lock.
  first_released = true;
  first.release();
  EXPECT_FALSE(first);
  EXPECT_TRUE(signals.wait(waiter_acquired));
  waiter.join();
  EXPECT_TRUE(waiter_saw_release);
}

TEST(HistoryFileLock, HoldersOfOneFileNeverOverlap) {
  constexpr int kRounds = 20000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // A plain long on purpose: two holders at once could lose an increment, and the total would fall
  // short of 2 * 20000 = 40000.
  long counter = 0;  // guarded by the stripe only
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      auto guard = history_file_lock(stripes_data_root(), "drive_local_1", "shared.psd");
      // fetch_add gives the count before the addition, so anything but 0 means the other thread is
      // between its own add and subtract.
      if (inside.fetch_add(1) != 0) overlapped = true;
      ++counter;
      inside.fetch_sub(1);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(counter, 2L * kRounds);
}

TEST(HistoryFileLock, FilesOnOtherStripesDoNotWait) {
  std::string other = "other-0.psd";
  // Searches for a name on another stripe instead of fixing one, so the test does not depend on
  // where the hash puts a given name.
  for (int i = 1; history_lock_stripe_index("d", other) == history_lock_stripe_index("d", "held.psd"); ++i) {
    other = "other-" + std::to_string(i) + ".psd";
  }
  Signals signals;
  bool done = false;
  auto held = history_file_lock(stripes_data_root(), "d", "held.psd");
  std::thread t([&] {
    auto guard = history_file_lock(stripes_data_root(), "d", other);
    signals.raise(done);
  });
  EXPECT_TRUE(signals.wait(done));
  t.join();
}

TEST(HistoryStripeSet, NamesSharingAStripeTakeItOnceAndHoldOffItsOtherFiles) {
  std::string twin = "twin-0.psd";
  for (int i = 1; history_lock_stripe_index("d", twin) != history_lock_stripe_index("d", "one.psd"); ++i) {
    twin = "twin-" + std::to_string(i) + ".psd";
  }
  std::string apart = "apart-0.psd";
  // Asks for a strictly higher stripe, not just a different one, so that the order expected of the
  // set below is known.
  for (int i = 1; history_lock_stripe_index("d", apart) <= history_lock_stripe_index("d", "one.psd"); ++i) {
    apart = "apart-" + std::to_string(i) + ".psd";
  }
  Signals signals;
  bool set_taken = false;
  bool other_taken = false;
  HistoryStripeSet set;
  // Taken on a thread of its own: a set that waited for its own stripe would hang
  // there, and the test would see it never come back.
  std::thread taker([&] {
    // The names go in with the highest stripe first and two of them on one stripe, so both the
    // sorting and the removal of the duplicate show in the result.
    set = history_lock_stripes_of(stripes_data_root(), "d", {apart, "one.psd", twin});
    signals.raise(set_taken);
  });
  ASSERT_TRUE(signals.wait(set_taken, 10s));
  taker.join();
  ASSERT_TRUE(set);
  // Three names give two stripes, in ascending order. Taking stripes in one common order keeps two
  // such sets from each waiting for a stripe the other holds.
  EXPECT_EQ(set.stripes(), (std::vector<size_t>{history_lock_stripe_index("d", "one.psd"),
                                                 history_lock_stripe_index("d", apart)}));
  EXPECT_TRUE(set.holds("d", twin));
  std::thread other([&] {
    auto guard = history_file_lock(stripes_data_root(), "d", twin);
    signals.raise(other_taken);
  });
  EXPECT_FALSE(signals.wait(other_taken, 100ms));
  // Assigning an empty set lets the stripes go, here on the main thread although the taker thread
  // took them.
  set = HistoryStripeSet();
  EXPECT_TRUE(signals.wait(other_taken));
  other.join();
}

TEST(HistoryFileLock, AMovedGuardKeepsTheStripeUntilItsNewOwnerEnds) {
  HistoryFileLock outer;
  {
    auto inner = history_file_lock(stripes_data_root(), "drive_local_1", "moved.psd");
    // The stripe passes to outer and inner is left empty, so the end of this block must not
    // release it; the timed wait below would see that.
    outer = std::move(inner);
    EXPECT_FALSE(inner);
  }
  EXPECT_TRUE(outer);
  Signals signals;
  bool acquired = false;
  std::thread t([&] {
    auto again = history_file_lock(stripes_data_root(), "drive_local_1", "moved.psd");
    signals.raise(acquired);
  });
  EXPECT_FALSE(signals.wait(acquired, 50ms));
  outer = HistoryFileLock();
  EXPECT_TRUE(signals.wait(acquired));
  t.join();
}

TEST(HistoryFileLock, AHeldStripeExcludesAnotherProcessOnTheSameDataRoot) {
  const size_t stripe = history_lock_stripe_index("drive_local_1", "shared.psd");
  const auto lock_file = history_stripe_lock_file(stripes_data_root(), stripe);
  EXPECT_EQ(lock_file.parent_path(), stripes_data_root() / ".locks");
  // 0: the child took the stripe's lock file at once; 1: another holder had it.
  auto child_tries = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Tries without waiting: a child that blocked on the held file would leave the parent stuck
      // in waitpid. The child leaves through _exit so that the destructors of the parent's copied
      // static objects, the shared data root among them, do not run in it.
      auto lock = kelvo::FileLock::try_acquire(lock_file);
      ::_exit(lock.ok() && *lock ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    auto held = history_file_lock(stripes_data_root(), "drive_local_1", "shared.psd");
    ASSERT_TRUE(held);
    EXPECT_EQ(child_tries(), 1);
  }
  EXPECT_EQ(child_tries(), 0);
}

TEST(HistoryFileLock, HoldingEveryStripeHoldsOffEveryFileInThisAndOtherProcesses) {
  Signals signals;
  bool started = false;
  bool acquired = false;
  std::atomic<bool> released{false};
  bool saw_release = false;
  auto all = history_lock_every_stripe(stripes_data_root());
  ASSERT_EQ(all.size(), kHistoryLockStripes);
  // The children are forked before the writer thread starts. Each tries one stripe's file, so a
  // single stripe left free is reported by its number.
  for (size_t stripe = 0; stripe < kHistoryLockStripes; ++stripe) {
    const auto lock_file = history_stripe_lock_file(stripes_data_root(), stripe);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto lock = kelvo::FileLock::try_acquire(lock_file);
      ::_exit(lock.ok() && *lock ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 1) << "stripe " << stripe;
  }
  std::thread writer([&] {
    signals.raise(started);
    // The name is arbitrary: whichever stripe it falls on is among those held.
    auto guard = history_file_lock(stripes_data_root(), "drive_local_9", "any/file.psd");
    saw_release = released.load();
    signals.raise(acquired);
  });
  ASSERT_TRUE(signals.wait(started));
  EXPECT_FALSE(signals.wait(acquired, 100ms));
  released = true;
  // Destroying the guards releases the stripes; the writer needs just the one its file falls on.
  all.clear();
  EXPECT_TRUE(signals.wait(acquired));
  writer.join();
  EXPECT_TRUE(saw_release);
}

}  // namespace
}  // namespace kelvo::history
