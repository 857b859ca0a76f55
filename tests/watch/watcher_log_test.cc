/*
 * Checks the watcher's log file: one line feed per entry, line breaks inside an entry escaped, a
 * full log moved to a ".1" file before the next entry, and a missing folder tolerated. The fixture
 * gives each test a fresh data root with a Logs folder, and the tests compare the raw bytes on
 * disk. The last test covers the text form of a timestamp.
 */
#include "watch/watcher_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace kelvo::watch {
namespace {

std::string watcher_log_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as written, so the line feed checks are exact on any platform.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WatcherLogTest : public ::testing::Test {
 protected:
  // The logger does not create the folder itself, so without this step the entries would be lost.
  void SetUp() override { std::filesystem::create_directories(root_.path() / "Logs"); }
  std::filesystem::path log() const { return root_.path() / kLocalWatcherLogRel; }
  testing::TempFolder root_;
};

TEST_F(WatcherLogTest, LinesAreAppendedEachWithOneLineFeed) {
  local_watcher_log(root_.path(), "[local_watcher] one");
  local_watcher_log(root_.path(), "[local_watcher] 둘");
  EXPECT_EQ(watcher_log_text(log()), "[local_watcher] one\n[local_watcher] 둘\n");
}

TEST_F(WatcherLogTest, ALineBreakInsideALineCannotStartAnotherLine) {
  // A file named "a<LF>[local_watcher] history_ok ..." must not forge a line.
  local_watcher_log(root_.path(), "[local_watcher] file=a\n[local_watcher] history_ok x\r.txt");
  // The breaks appear as a backslash and a letter, leaving one real line feed at the end.
  EXPECT_EQ(watcher_log_text(log()), "[local_watcher] file=a\\n[local_watcher] history_ok x\\r.txt\n");
}

TEST_F(WatcherLogTest, ALogOfFourMebibytesMovesAsideAndOneByteLessIsAppendedTo) {
  for (const uint64_t size : {kLocalWatcherLogRotateBytes - 1, kLocalWatcherLogRotateBytes}) {
    SCOPED_TRACE(size);
    // Clears the file a rotation leaves behind, so that each size is judged on its own.
    std::filesystem::remove(log().string() + ".1");
    { std::ofstream(log(), std::ios::binary | std::ios::trunc) << std::string(size, 'x'); }
    local_watcher_log(root_.path(), "new");
    if (size < kLocalWatcherLogRotateBytes) {
      // Four bytes are "new" and its line feed. The size is judged before the append, so this log
      // may end up past the limit without moving.
      EXPECT_EQ(std::filesystem::file_size(log()), size + 4);
      EXPECT_FALSE(std::filesystem::exists(log().string() + ".1"));
    } else {
      EXPECT_EQ(watcher_log_text(log()), "new\n");
      EXPECT_EQ(std::filesystem::file_size(log().string() + ".1"), size);
    }
  }
}

TEST_F(WatcherLogTest, AMissingLogsFolderLosesTheLineQuietly) {
  testing::TempFolder bare;
  local_watcher_log(bare.path(), "lost");
  EXPECT_FALSE(std::filesystem::exists(bare.path() / "Logs"));
}

TEST(LocalTimestampText, HasMillisecondsAfterAPoint) {
  testing::ManualClock clock(1'765'000'000'123);
  // The date and hour depend on the local time zone, so only their shape is checked; the clock's
  // final 123 fixes the milliseconds.
  EXPECT_TRUE(std::regex_match(local_timestamp_text(clock),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.123)")));
}

}  // namespace
}  // namespace kelvo::watch
