// The preview commands through kelvo-invoke, each call a process of its own, on
// versions the checkpoint command records in the program's data folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/data_paths.h"
#include "core/history_root.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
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

// A version whose stored snapshot was damaged after it was recorded (one byte changed,
// its length kept) has no picture made from it, nor the live file's in its place: the
// preview answers the damage, and no thumbnail is drawn from it.
TEST_F(PreviewInvokeTest, ADamagedVersionAnswersItsCodeAndNeverAnotherPicture) {
  testing::PsdCompositeSpec spec;
  spec.width = 1200;
  spec.height = 800;
  spec.thumbnail_resource = 1036;
  const struct {
    std::string file;
    std::string first;
    std::string second;
  } cases[] = {{"shot.png", testing::make_test_png(400, 300), testing::make_test_png(300, 300)},
               {"art.psd", testing::make_test_psd_composite(spec), [&] {
                  testing::PsdCompositeSpec other = spec;
                  other.width = 1000;
                  return testing::make_test_psd_composite(other);
                }()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string v1 = checkpoint(c.file, c.first);
    ASSERT_FALSE(checkpoint(c.file, c.second).empty());  // the live file is another content
    auto doc = history::local_history_read_abs(
        *resolve_data_path(data_root(), history::local_history_rel_path("studio", c.file)));
    ASSERT_TRUE(doc.ok());
    std::string snapshot_rel;
    for (const auto& v : doc->versions) {
      if (v.id != v1) continue;
      snapshot_rel = v.snapshot_rel;
      // No thumbnail drawn yet (the capture's drawing is not waited for).
      if (!v.thumb_rel.empty()) fs::remove(*resolve_data_path(data_root(), v.thumb_rel));
    }
    fs::remove(history_root(data_root()) / history::version_thumb_rel_path("studio", c.file, v1).substr(8));
    ASSERT_FALSE(snapshot_rel.empty());
    const fs::path snapshot = *resolve_data_path(data_root(), snapshot_rel);
    std::string stored = testing::slurp(snapshot);
    ASSERT_GT(stored.size(), 100u);
    stored[stored.size() - 40] = static_cast<char>(stored[stored.size() - 40] ^ 0x01);
    fs::permissions(snapshot, fs::perms::owner_write, fs::perm_options::add);
    testing::put(snapshot, stored);

    auto run = invoke("history_get_version_preview_png_base64",
                      {{"driveId", "studio"}, {"fileName", c.file}, {"versionId", v1}, {"maxPx", 640}});
    EXPECT_NE(run.exit_code, 0) << run.out;
    std::string err = run.err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') == std::string::npos ? 0 : err.rfind('\n') + 1), "version_content_corrupt")
        << run.err;
    EXPECT_FALSE(fs::exists(history_root(data_root()) /
                            history::version_thumb_rel_path("studio", c.file, v1).substr(8)));
  }
}

}  // namespace
}  // namespace kelvo
