// The preview commands through kelvo-invoke, each call a process of its own, on
// versions the checkpoint command records in the program's data folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/versions/version_paths.h"
#include "previews/preview_acceptance.h"
#include "support/diagnostic_log_lines.h"
#include "support/image_test_files.h"
#include "support/process_run.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

class PreviewInvokeTest : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return testing::run_process({KELVO_INVOKE_PATH, name, args.dump()},
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "XDG_RUNTIME_DIR=" + (home_.path() / "run").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path drive_folder() const { return home_.path() / "Studio"; }

  // Writes the working file and records it through the checkpoint command; its id.
  std::string checkpoint(const std::string& name, const std::string& content) {
    testing::put(drive_folder() / name, content);
    auto run = invoke("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", name}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out).value("id", "") : "";
  }

  void SetUp() override {
    fs::create_directories(home_.path() / "run");
    fs::permissions(home_.path() / "run", fs::perms::owner_all);
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    ASSERT_TRUE(testing::register_only_drive(data_root(), testing::mounted_local_drive("studio", "Studio", drive_folder())));
  }

  testing::TempFolder home_;
};

TEST_F(PreviewInvokeTest, CheckpointedPngAndPsdVersionsAnswerTheirPreviews) {
  const std::string png_v1 = checkpoint("shot.png", testing::make_test_png(400, 300));
  checkpoint("shot.png", testing::make_test_png(300, 300));
  testing::PsdCompositeSpec spec;
  spec.width = 1200;
  spec.height = 800;
  spec.thumbnail_resource = 1036;
  const std::string psd_v1 = checkpoint("art.psd", testing::make_test_psd_composite(spec));
  spec.width = 1000;
  checkpoint("art.psd", testing::make_test_psd_composite(spec));
  ASSERT_FALSE(png_v1.empty());
  ASSERT_FALSE(psd_v1.empty());

  for (const auto& [file, id] : {std::pair{"shot.png", png_v1}, std::pair{"art.psd", psd_v1}}) {
    auto run = invoke("history_get_version_preview_png_base64",
                      {{"driveId", "studio"}, {"fileName", file}, {"versionId", id}, {"maxPx", 640}});
    ASSERT_EQ(run.exit_code, 0) << file << ": " << run.err;
    const std::string text = nlohmann::json::parse(run.out).get<std::string>();
    EXPECT_TRUE(text.starts_with("iVBORw0KGgo")) << file;  // a PNG's signature in Base64
  }
  // The Photoshop version's normal thumbnail is on disk now; the next process reads it.
  EXPECT_TRUE(fs::exists(history_root(data_root()) /
                         history::version_thumb_rel_path("studio", "art.psd", psd_v1).substr(8)));
  testing::DiagnosticLogLines diagnostics(data_root());
  auto again = invoke("history_get_version_preview_png_base64",
                      {{"driveId", "studio"}, {"fileName", "art.psd"}, {"versionId", psd_v1}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(diagnostics.text().find("history_get_version_preview cache=hit"), std::string::npos) << diagnostics.text();
  EXPECT_EQ(again.err.find("[perf]"), std::string::npos) << again.err;
  // No work file stays behind in the private temporary folder.
  ASSERT_TRUE(fs::is_directory(home_.path() / "run/kelvo"));
  for (const auto& e : fs::directory_iterator(home_.path() / "run/kelvo")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("vprev_")) << e.path();
  }
}

}  // namespace
}  // namespace kelvo
