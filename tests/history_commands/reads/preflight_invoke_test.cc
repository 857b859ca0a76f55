// The preflight information through kelvo-invoke, each call a process of its own with
// a private home and a private fontconfig configuration (DejaVu Sans and its bold face
// only): versions of a Photoshop document and an InDesign package recorded by the
// checkpoint command list their fonts, installed or not, and their linked files, and
// the recorded version keeps its installed font files with their hashes; the same for
// a PDF drawn by Cairo and its Illustrator copy.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "analysis/office_zip_fixture.h"
#include "base/sha256.h"
#include "support/pdf_test_document.h"
#include "support/private_fontconfig.h"
#include "support/process_run.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_drives.h"
#include "support/test_files.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

std::string sha256_of(const fs::path& file) {
  Sha256 sha;
  sha.update(slurp(file));
  return sha.final_hex();
}

class PreflightInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(invoke("get_history_folder_status", nlohmann::json::object()).exit_code, 0);  // the data folder
    ASSERT_TRUE(register_only_drive(data_root(), mounted_local_drive("studio", "Studio", studio())));
  }
  ProcessRun invoke(const std::string& name, const nlohmann::json& args) {
    return run_process({KELVO_INVOKE_PATH, name, args.dump()},
                       {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                        "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                        "XDG_CACHE_HOME=" + (home_.path() / "cache").string(), "HOME=" + home_.path().string(),
                        "KELVO_INVOKE_MEMORY_KEYRING=1", fontconfig_.environment_entry()},
                       home_.path());
  }
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    auto run = invoke(name, args);
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // The working file `name` recorded by the checkpoint command; its version id.
  std::string checkpoint(const std::string& name, const std::string& content) {
    put(studio() / name, content);
    return invoked("history_create_user_checkpoint", {{"driveId", "studio"}, {"fileName", name}})
        .value("id", std::string());
  }
  // The field `key` ("linkedAssets", "fontsSnapshot") the file's version `id` recorded.
  nlohmann::json recorded(const std::string& name, const std::string& id, const char* key = "linkedAssets") {
    const auto history = invoked("get_local_history", {{"driveId", "studio"}, {"fileName", name}})["history"];
    EXPECT_TRUE(history.contains("versions")) << history;
    for (const auto& v : history.value("versions", nlohmann::json::array())) {
      if (v["id"] == id) return v.value(key, nlohmann::json());
    }
    return nlohmann::json();
  }
  nlohmann::json preflight(const std::string& name, const std::string& version) {
    return invoked("get_preflight_info", {{"driveId", "studio"}, {"fileName", name}, {"versionId", version}});
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }
  fs::path studio() const { return home_.path() / "Studio"; }
  std::string font_copy(const char* face) const { return (fontconfig_.fonts_dir() / face).string(); }

  TempFolder home_;
  PrivateFontconfig fontconfig_;
};

TEST_F(PreflightInvokeTest, RecordedDocumentsListTheirFontsAndLinkedFilesAcrossProcesses) {
  // A Photoshop document whose layer record names a placed picture beside it.
  PsdCompositeSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.layer_data = psd_test_text_layer_section({{.name = "Links/hero.png",
                                                  .text = "Spring sale\r",
                                                  .font_set = {"DejaVuSans-Bold", "MinionPro-Regular"},
                                                  .runs = {{0, 6}, {1, 6}}}});
  put(studio() / "Links" / "hero.png", "picture bytes");
  const std::string poster = checkpoint("poster.psd", make_test_psd_composite(spec));
  ASSERT_FALSE(poster.empty());
  const std::string bold = font_copy("DejaVuSans-Bold.ttf");
  EXPECT_EQ(preflight("poster.psd", poster),
            nlohmann::json({{"fonts",
                             {{{"name", "DejaVuSans-Bold"}, {"available", true}},
                              {{"name", "MinionPro-Regular"}, {"available", false}}}},
                            {"linkedAssets", {{{"path", "Links/hero.png"}, {"available", true}}, {{"path", bold}}}}}));

  const std::string idml = zip_archive_bytes(
      {{"mimetype", "application/vnd.adobe.indesign-idml-package"},
       {"Resources/Fonts.xml", R"(<Font FontFamily="DejaVu Sans" PostScriptName="Garamond-Bold"/>)"}});
  const std::string layout = checkpoint("layout.idml", idml);
  ASSERT_FALSE(layout.empty());
  EXPECT_EQ(preflight("layout.idml", layout),
            nlohmann::json({{"fonts",
                             {{{"name", "DejaVu Sans"}, {"available", true}},
                              {{"name", "Garamond-Bold"}, {"available", false}}}},
                            {"linkedAssets", {{{"path", font_copy("DejaVuSans.ttf")}}}}}));

  // The recorded version keeps the installed font file with the hash of its content.
  EXPECT_EQ(recorded("poster.psd", poster),
            nlohmann::json({{{"path", "Links/hero.png"}, {"hash", sha256_of(studio() / "Links" / "hero.png")}},
                            {{"path", bold}, {"hash", sha256_of(bold)}}}));
}

TEST_F(PreflightInvokeTest, RecordedPdfAndIllustratorVersionsListTheFontsTheyEmbedAndKeepTheirFontFiles) {
  // Drawn with the bold face this home has and a CJK face it has not.
  const std::string pdf = cairo_pdf_document(
      {.font_files = {kDejaVuSansBoldFile, kNotoSansCjkFile},
       .pages = {{{"DejaVu Sans Bold", "Headline"}, {"Noto Sans CJK KR", "봄 컬렉션"}}}});
  ASSERT_FALSE(pdf.empty());
  const std::string bold = font_copy("DejaVuSans-Bold.ttf");
  const nlohmann::json expected = {
      {"fonts", {{{"name", "DejaVuSans-Bold"}, {"available", true}}, {{"name", "NotoSansCJKkr-Regular"}, {"available", false}}}},
      {"linkedAssets", {{{"path", bold}}}}};
  for (const char* name : {"flyer.pdf", "flyer.ai"}) {
    const std::string version = checkpoint(name, pdf);
    ASSERT_FALSE(version.empty()) << name;
    EXPECT_EQ(preflight(name, version), expected) << name;
    EXPECT_EQ(recorded(name, version, "fontsSnapshot"),
              nlohmann::json({"DejaVuSans-Bold", "NotoSansCJKkr-Regular"}))
        << name;
    EXPECT_EQ(recorded(name, version), nlohmann::json({{{"path", bold}, {"hash", sha256_of(bold)}}})) << name;
  }
}

}  // namespace
}  // namespace kelvo::testing
