// The text comparison through kelvo-invoke, a process of its own, on versions another
// process recorded into the program's data folder.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "support/manual_clock.h"
#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Records versions inside the test process and then has kelvo-invoke compare them, so the two
// sides meet only in files on disk. SetUp first runs the program once to create its data folder,
// then opens an app state on that folder and registers a single local drive. record_text writes
// and captures a file and returns the version id, which invoke_compare passes on as JSON. Both
// processes must agree on the data path, which hangs on the XDG variables given to the child.
class CompareInvokeTest : public ::testing::Test {
 protected:
  testing::ProcessRun invoke_compare(const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, "history_get_text_compare_result", args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  // Must equal the folder the program derives from XDG_DATA_HOME, or the versions would be
  // recorded where the child does not look.
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path drive_folder() const { return home_.path() / "Studio"; }

  std::string record_text(const std::string& name, const std::string& content) {
    // The clock moves ten seconds before each capture, so successive versions get distinct, rising
    // times.
    clock_->set_wall_ms(wall_ms_ += 10'000);
    testing::put(drive_folder() / name, content);
    capture::RecordVersionRequest request;
    request.drive_id = "studio";
    request.file_name = name;
    request.reason = "manual_backup";
    request.source_path = drive_folder() / name;
    auto recorded = capture::record_local_version(*state_, request);
    EXPECT_TRUE(recorded.ok()) << (recorded.ok() ? "" : recorded.error().message);
    // EXPECT_TRUE lets the test go on after a failure, so the result is checked again before it is
    // read.
    return recorded.ok() ? recorded->item.id : "";
  }

  void SetUp() override {
    ASSERT_EQ(testing::run_process({KELVO_INVOKE_PATH, "get_history_folder_status", "{}"},
                                   {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                    "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                   home_.path())
                  .exit_code,
              0);  // the data folder
    state_ = make_app_state(data_root());
    // Replaced before any capture, and shared with the fixture, so set_wall_ms in record_text
    // reaches the state.
    state_->services->clock = clock_;
    ASSERT_TRUE(
        testing::register_only_drive(data_root(), testing::mounted_local_drive("studio", "Studio", drive_folder())));
  }

  // Declared first and so destroyed last, after the state that works in this folder.
  testing::TempFolder home_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  int64_t wall_ms_ = 1'765'000'000'000;
  std::shared_ptr<AppState> state_;
};

TEST_F(CompareInvokeTest, TwoRecordedVersionsCompareInAnotherProcess) {
  const std::string v1 = record_text("brief.md", "# Brief\nblue cover\n");
  const std::string v2 = record_text("brief.md", "# Brief\nred cover\n");
  const nlohmann::json pair = {{"driveId", "studio"}, {"fileName", "brief.md"}, {"sourceVersionId", v1},
                               {"targetVersionId", v2}};

  auto run = invoke_compare(pair);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto reply = nlohmann::json::parse(run.out);
  // The shared "# Brief" line yields no hunk, and the changed line yields two: the old text on the
  // left, then the new text on the right.
  ASSERT_EQ(reply["hunks"].size(), 2u) << reply;
  EXPECT_EQ(reply["hunks"][0]["leftText"], "blue cover") << "the last line, its terminator left out";
  EXPECT_EQ(reply["hunks"][1]["rightText"], "red cover");

  nlohmann::json by_path = pair;
  // The file does exist, so the refusal concerns the "path:" form and not a missing file.
  by_path["sourceVersionId"] = "path:" + (drive_folder() / "brief.md").string();
  auto refused = invoke_compare(by_path);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "invalid_input\n");
}

}  // namespace
}  // namespace kelvo
