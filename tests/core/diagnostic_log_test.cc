/*
 * Checks what a diagnostic log call leaves on disk: the stamp on each line, one line per call, and
 * the rotation that bounds the space used. The fixture puts a manual clock into the shared state
 * before each test, so stamps can be compared exactly.
 */
#include "core/diagnostic_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/manual_clock.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class DiagnosticLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(root_.path());
    auto clock = std::make_shared<testing::ManualClock>(1'765'000'000'123);  // 2025-12-06 05:46:40.123 UTC
    state_->services->clock = clock;
  }
  fs::path log() const { return root_.path() / kDiagnosticLogRel; }
  testing::TempFolder root_;
  std::shared_ptr<AppState> state_;
};

TEST_F(DiagnosticLogTest, EachLineStartsWithTheLocalTimeAndTheLogsFolderIsMadeWhenMissing) {
  // Seoul is nine hours ahead of UTC, so 05:46:40 becomes 14:46:40.
  testing::ScopedTimeZone seoul("Asia/Seoul");
  ASSERT_FALSE(fs::exists(root_.path() / "Logs"));
  diagnostic_log(*state_, "[perf] history_restore_total versionId=v1 mode=overwrite total_ms=12");
  // The newline is written as a backslash and an n, so a name taken from outside cannot start a
  // line that looks like another entry.
  diagnostic_log(*state_, "[restore] name=a\n[perf] forged");
  EXPECT_EQ(testing::slurp(log()),
            "2025-12-06 14:46:40.123 [perf] history_restore_total versionId=v1 mode=overwrite total_ms=12\n"
            "2025-12-06 14:46:40.123 [restore] name=a\\n[perf] forged\n");
}

TEST_F(DiagnosticLogTest, AFullLogMovesAsideSoAtMostTwoFilesAreKept) {
  fs::create_directories(root_.path() / "Logs");
  // Only the length counts here: a stamp takes 23 characters whatever its digits.
  const size_t line = std::string("YYYY-MM-DD HH:MM:SS.mmm [perf] next\n").size();
  // The size is looked at before the line is added. One byte below the limit, the log still takes
  // the line and ends above it.
  for (const uint64_t size : {kDiagnosticLogRotateBytes - 1, kDiagnosticLogRotateBytes}) {
    SCOPED_TRACE(size);
    fs::remove(fs::path(log()) += ".1");
    testing::put(log(), std::string(size, 'x'));
    diagnostic_log(*state_, "[perf] next");
    const bool moved = size >= kDiagnosticLogRotateBytes;
    EXPECT_EQ(fs::exists(fs::path(log()) += ".1"), moved);
    EXPECT_EQ(fs::file_size(log()), moved ? line : size + line);
  }
  // A second rotation replaces the older aside file; nothing else appears.
  testing::put(log(), std::string(kDiagnosticLogRotateBytes, 'y'));
  diagnostic_log(*state_, "[perf] after");
  EXPECT_EQ(testing::slurp(fs::path(log()) += ".1"), std::string(kDiagnosticLogRotateBytes, 'y'));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_.path() / "Logs")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(DiagnosticLogTest, AGoneDataRootStaysGone) {
  // The logger may create "Logs" but not the data root above it, so this line is dropped.
  auto state = make_app_state(root_.path() / "gone");
  diagnostic_log(*state, "[perf] lost");
  EXPECT_FALSE(fs::exists(root_.path() / "gone"));
}

}  // namespace
}  // namespace kelvo
