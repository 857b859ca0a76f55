/*
 * Checks how long a file must stay unchanged before a wait on it returns, and how a settled state
 * is compared with the file later. The fixture starts from one small file in a fresh folder, and a
 * scripted clock stands in for real time: sleeping moves virtual time, and changes registered
 * beforehand run as the wait sleeps. The fixture stamps file times from the same clock, so sizes,
 * times and waits can be asserted exactly. The last test checks the clock itself, on which the
 * others rest.
 */
#include "watch/write_stability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scripted_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class WriteStabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::put(file_, "first content");
    // The write leaves the machine's real time on the file, so it is stamped again with virtual
    // time.
    testing::set_modified_to_wall(file_, clock_);
  }
  // A write of `bytes` at the clock's present virtual moment.
  void write_now(const std::string& bytes) const {
    testing::put(file_, bytes);
    testing::set_modified_to_wall(file_, clock_);
  }
  // Must stay declared before file_, whose initializer calls root_.path().
  testing::TempFolder root_;
  fs::path file_ = root_.path() / "cover.psd";
  testing::ScriptedClock clock_;
};

TEST_F(WriteStabilityTest, AQuietFileSettlesAtExactlyOneSecond) {
  const auto settled = write_stability_wait(file_, clock_);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(clock_.elapsed_ms(), 1000);
  // Looks at 0, 500 and 1000 ms agree, with one sleep between neighbours.
  EXPECT_EQ(clock_.sleeps(), 2u);
  EXPECT_EQ(settled, observe_regular_file(file_));
  EXPECT_EQ(settled->size_bytes, 13u);
}

TEST_F(WriteStabilityTest, AFileTouchedAtEveryPollIsGivenUpAtTwelveSeconds) {
  // The touches go on until 20 s, so it is the wait's own limit that ends it at 12 s.
  clock_.every(milliseconds(500), milliseconds(20'000), [this] { testing::set_modified_to_wall(file_, clock_); });
  EXPECT_EQ(write_stability_wait(file_, clock_), std::nullopt);
  EXPECT_EQ(clock_.elapsed_ms(), 12'000);
}

TEST_F(WriteStabilityTest, AWriteBetweenPollsStartsTheCountAgain) {
  // Same size, new time at 700 ms: equal at 500, changed at 1000, equal at 1500 and 2000.
  clock_.at(milliseconds(700), [this] { write_now("other content"); });
  const auto settled = write_stability_wait(file_, clock_);
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(clock_.elapsed_ms(), 2000);
  // The write came at 700 ms and the wait ended at 2000, so the file's time lies 1300 ms back.
  EXPECT_EQ(settled->modified_ns, (clock_.wall_ms() - 1300) * 1'000'000);
}

TEST_F(WriteStabilityTest, AFileThatVanishesOrTurnsIntoAFolderGivesNone) {
  clock_.at(milliseconds(600), [this] { fs::remove(file_); });
  EXPECT_EQ(write_stability_wait(file_, clock_), std::nullopt);
  // Gone at 600 ms, noticed at the next poll.
  EXPECT_EQ(clock_.elapsed_ms(), 1000);

  testing::put(file_, "back");
  clock_.at(milliseconds(300), [this] {
    fs::remove(file_);
    fs::create_directory(file_);
  });
  EXPECT_EQ(write_stability_wait(file_, clock_), std::nullopt);
  // The clock is not reset: the second wait starts at 1000 ms and meets the folder one poll later.
  EXPECT_EQ(clock_.elapsed_ms(), 1500);
}

TEST_F(WriteStabilityTest, AnythingButARegularFileGivesNoneAtOnce) {
  const fs::path fifo = root_.path() / "pipe.psd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path link = root_.path() / "link.psd";
  fs::create_symlink(file_, link);
  // The link leads to a regular file and still gives none, so links are not followed.
  for (const fs::path& path : {fifo, link, root_.path(), fs::path("/dev/null"), root_.path() / "missing"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(write_stability_wait(path, clock_), std::nullopt);
    EXPECT_EQ(clock_.sleeps(), 0u);
    EXPECT_FALSE(file_matches_settled(path, 0, 0));
  }
}

TEST_F(WriteStabilityTest, TheSettledRecheckSeesATouchEvenAtTheSameSize) {
  const auto settled = write_stability_wait(file_, clock_);
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(file_matches_settled(file_, settled->size_bytes, settled->modified_ns));
  // An equal size without a recorded time is no match.
  EXPECT_FALSE(file_matches_settled(file_, settled->size_bytes, std::nullopt));
  EXPECT_FALSE(file_matches_settled(file_, settled->size_bytes + 1, settled->modified_ns));

  // One nanosecond later, same bytes count.
  const int64_t ns = settled->modified_ns + 1;
  const timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  EXPECT_FALSE(file_matches_settled(file_, settled->size_bytes, settled->modified_ns));
  EXPECT_TRUE(file_matches_settled(file_, settled->size_bytes, ns));
}

TEST_F(WriteStabilityTest, FileStatGivesMillisecondsAndZeroOnAnyProblem) {
  // The 999'999 ns beyond 123 ms are cut off, not rounded up to 124.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  EXPECT_EQ(file_stat(file_), 1'700'000'000'123u);
  EXPECT_EQ(file_stat(root_.path() / "missing"), 0u);
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(file_stat(file_), 0u);
}

TEST(ScriptedClockTest, RunsEachChangeAtItsOwnVirtualTimeInOrder) {
  // Wall time starts at 1000 ms, so the change at 700 sees a wall time of 1700 but 700 elapsed.
  testing::ScriptedClock clock(1'000);
  std::vector<std::pair<std::string, int64_t>> seen;
  clock.at(milliseconds(700), [&] { seen.emplace_back("b", clock.wall_ms()); });
  clock.at(milliseconds(200), [&] { seen.emplace_back("a", clock.elapsed_ms()); });
  // Due together with "b" and registered after it, so it runs after it.
  clock.at(milliseconds(700), [&] { seen.emplace_back("c", clock.elapsed_ms()); });
  clock.at(milliseconds(900), [&] { seen.emplace_back("late", 0); });
  const auto steady_before = clock.steady_now();
  clock.sleep_for(milliseconds(800));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"a", 200}, {"b", 1'700}, {"c", 700}}));
  EXPECT_EQ(clock.steady_now() - steady_before, milliseconds(800));
  EXPECT_EQ(clock.wall_ms(), 1'800);
  EXPECT_EQ(clock.pending_changes(), 1u);
}

}  // namespace
}  // namespace kelvo::watch
