// Files whose names use up most of a file name's 255 bytes (80 Korean syllables and an
// extension) are restored over themselves and as copies beside themselves: the
// temporaries written beside them, and the copies' names, fit.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "capture/record_local_version.h"
#include "support/commands_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class LongNameRestoreTest : public testing::CommandsTest {
 protected:
  // Puts the manual clock in place before the first command runs, then registers the temporary
  // folder as a local drive; the reply of add_drive supplies the id the tests pass on.
  LongNameRestoreTest() {
    env_.state->services->clock = clock_;
    drive_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                            {"localMountPath", folder_.path().string()}}}})["id"];
  }
  // Moves the clock on by a second before recording, so successive versions have different times.
  // A failed capture returns an empty id, which the tests check with ASSERT_FALSE before they
  // restore.
  std::string capture(const std::string& file, const std::string& bytes) {
    testing::put(folder_.path() / file, bytes);
    clock_->set_wall_ms(clock_ms_ += 1000);
    auto recorded = capture::record_local_version(
        *env_.state, capture::RecordVersionRequest{drive_, file, "manual_backup", folder_.path() / file});
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    return recorded.ok() ? recorded->item.id : "";
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  int64_t clock_ms_ = 1'765'000'000'000;
  testing::TempFolder folder_;
  std::string drive_;
};

// Grows by three bytes a step: 83 syllables are 249 bytes, and "ab.psd" brings that to exactly
// 255.
std::string syllables(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "가";  // three bytes each
  return out;
}

TEST_F(LongNameRestoreTest, ANameOfUpTo255BytesIsRestoredOverItself) {
  // The last two names stand exactly at the limit, so text added to the whole name for a temporary
  // file would overflow it unless part of the stem is dropped.
  const std::string names[] = {
      syllables(76) + ".psd",                      // 232 bytes
      syllables(80) + ".psd",                      // 244 bytes: 80 syllables
      syllables(83) + "ab.psd",                    // 255 bytes
      std::string(251, 'n') + ".psd",              // 255 bytes, one long stem of ASCII
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    const std::string first = capture(name, "the first content of " + name);
    ASSERT_FALSE(first.empty());
    capture(name, "changed");
    const nlohmann::json restored = ok("restore_local_history_version", {{"driveId", drive_},
                                                                         {"fileName", name},
                                                                         {"versionId", first},
                                                                         {"mode", "overwrite"}});
    EXPECT_EQ(testing::slurp(folder_.path() / name), "the first content of " + name) << restored.dump();
    // Files of earlier rounds stay in the folder and pass; a name fails when it contains
    // "restore-tmp" and is neither this file nor the marker.
    for (const auto& e : fs::directory_iterator(folder_.path())) {
      const std::string left = e.path().filename().string();
      EXPECT_TRUE(left == ".kelvo" || left == name || left.find("restore-tmp") == std::string::npos) << left;
    }
  }
}

TEST_F(LongNameRestoreTest, ACopyOfALongNamedFileGetsANameThatFits) {
  const std::string names[] = {syllables(80) + ".psd", syllables(83) + "ab.psd", std::string(251, 'n') + ".psd"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    const std::string first = capture(name, "kept " + std::to_string(name.size()));
    ASSERT_FALSE(first.empty());
    capture(name, "changed");
    for (int copy = 0; copy < 2; ++copy) {  // a second copy in the same minute takes a counter
      ok("restore_local_history_version",
         {{"driveId", drive_}, {"fileName", name}, {"versionId", first}, {"mode", "new_file"}});
    }
    size_t copies = 0;
    // Thirty bytes are ten whole syllables, or thirty letters n. Just the start is compared
    // because a copy's stem may be cut to make room for the added text.
    const std::string stem_start = name.substr(0, 30);
    for (const auto& e : fs::directory_iterator(folder_.path())) {
      const std::string found = e.path().filename().string();
      if (found == name || found == ".kelvo" || !found.starts_with(stem_start)) continue;
      EXPECT_LE(found.size(), 255u) << found;
      EXPECT_TRUE(found.ends_with(".psd")) << found;
      // The size in the content separates names that start alike: both Korean names share their
      // first syllables, but their copies hold "kept 244" and "kept 255". The ASCII name is 255
      // bytes too and is kept apart by its first letters.
      if (testing::slurp(e.path()) == "kept " + std::to_string(name.size())) ++copies;
    }
    EXPECT_EQ(copies, 2u);
    EXPECT_EQ(testing::slurp(folder_.path() / name), "changed");
  }
}

}  // namespace
}  // namespace kelvo
