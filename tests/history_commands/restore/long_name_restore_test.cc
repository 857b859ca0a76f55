// Files whose names use up most of a file name's 255 bytes (80 Korean syllables and an
// extension) are restored over themselves: the temporaries written beside them have
// names that fit.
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
  LongNameRestoreTest() {
    env_.state->services->clock = clock_;
    drive_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                            {"localMountPath", folder_.path().string()}}}})["id"];
  }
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

std::string syllables(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "가";  // three bytes each
  return out;
}

TEST_F(LongNameRestoreTest, ANameOfUpTo255BytesIsRestoredOverItself) {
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
    for (const auto& e : fs::directory_iterator(folder_.path())) {
      const std::string left = e.path().filename().string();
      EXPECT_TRUE(left == ".kelvo" || left == name || left.find("restore-tmp") == std::string::npos) << left;
    }
  }
}

}  // namespace
}  // namespace kelvo
