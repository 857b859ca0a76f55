// A file renamed or moved in a watched folder keeps its history through the local
// watcher, whose scans tell the capture which histories lost their file: while the
// program runs (the change marks' scans) and while it was not running (the catch-up).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "watch/loop_drive.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoopDrive;

struct RenameCase {
  const char* label;
  const char* from;
  const char* to;
  bool while_closed;  // renamed while no watcher ran (the next start's catch-up)
  bool with_folder = false;  // the file's folder is renamed, not the file
};

class LocalWatcherRename : public ::testing::TestWithParam<RenameCase> {};

TEST_P(LocalWatcherRename, TheNewNameTakesOverTheHistory) {
  const RenameCase& c = GetParam();
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("kept.txt", "another file, staying where it is");
  drive.write(c.from, std::string(400, 'a'));
  drive.cycle();
  drive.clock->advance(120s);
  drive.write(c.from, std::string(2000, 'b'));
  drive.cycle();
  ASSERT_EQ(drive.versions(c.from).size(), 2u) << drive.log();

  drive.clock->advance(120s);
  if (!c.with_folder) fs::create_directories((drive.folder / c.to).parent_path());
  if (c.while_closed) drive.watcher.reset();
  if (c.with_folder) {
    fs::rename((drive.folder / c.from).parent_path(), (drive.folder / c.to).parent_path());
  } else {
    fs::rename(drive.folder / c.from, drive.folder / c.to);
  }
  if (c.while_closed) drive.watcher = std::make_unique<watch::LocalWatcher>(drive.state);
  drive.cycle();

  EXPECT_TRUE(drive.versions(c.from).empty()) << drive.log();
  EXPECT_EQ(drive.sizes(c.to), (std::vector<uint64_t>{400, 2000})) << drive.log();
  EXPECT_EQ(drive.versions("kept.txt").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalWatcherRename,
                         ::testing::Values(RenameCase{"InItsFolder", "art/a.psd", "art/b.psd", false},
                                           RenameCase{"ToAnotherFolder", "drafts/poster.psd", "final/poster.psd", false},
                                           RenameCase{"WithItsFolder", "old/cover.psd", "new/cover.psd", false, true},
                                           RenameCase{"WhileClosed", "art/a.psd", "art/b.psd", true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LocalWatcherRenameRules, TwoFilesGoneAndANewOneTakesOverNeither) {
  LoopDrive drive(testing::loop_wall_start_ms());
  drive.write("x.psd", std::string(300, 'x'));
  drive.write("y.psd", std::string(500, 'y'));
  drive.cycle();
  drive.clock->advance(60s);
  fs::remove(drive.folder / "x.psd");
  fs::remove(drive.folder / "y.psd");
  drive.write("z.psd", std::string(700, 'z'));
  drive.cycle();
  EXPECT_EQ(drive.sizes("z.psd"), (std::vector<uint64_t>{700})) << drive.log();
  EXPECT_EQ(drive.versions("x.psd").size(), 1u);
  EXPECT_EQ(drive.versions("y.psd").size(), 1u);
  // One of them comes back: the other is now the only orphan, and the next new file
  // takes it over.
  drive.write("x.psd", std::string(300, 'x'));
  drive.cycle();
  drive.clock->advance(60s);
  drive.write("w.psd", std::string(500, 'y'));
  drive.cycle();
  EXPECT_TRUE(drive.versions("y.psd").empty()) << drive.log();
  EXPECT_EQ(drive.versions("w.psd").size(), 1u) << drive.log();
}

}  // namespace
}  // namespace kelvo
