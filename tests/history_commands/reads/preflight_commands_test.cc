// The preflight information of stored versions through the real dispatcher, on
// versions recorded by real captures and a private fontconfig configuration (DejaVu
// Sans and its bold face only): fonts from a Photoshop document's text layers, a PDF
// and an InDesign package with whether each is installed (byte for byte), the recorded
// fonts of a version whose content is gone, the caps, the linked assets' availability,
// images answered at once, the refusals, and that nothing is written.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "analysis/office_zip_fixture.h"
#include "core/data_paths.h"
#include "history_commands/history_edits_fixture.h"
#include "support/pdf_test_document.h"
#include "support/private_fontconfig.h"
#include "support/psd_test_document.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;

// Asks one command for the fonts and linked assets of a stored version and compares the reply with
// files built to contain known ones. Each test captures a generated document, which records fonts
// and assets in its history, and then queries by file name and version id. Some tests delete the
// stored content or edit the history document in between, to show which source the answer came
// from. Font availability depends on the private font configuration, so the results do not vary
// with the fonts installed on the machine.
constexpr const char* kPreflight = "get_preflight_info";

// Builds a one-layer document that really uses every font: one character per font, each covered by
// a run of length 1 pointing at that font. Four fonts give the text "xxxx" plus a carriage return
// and the runs {0,1} to {3,1}.
std::string psd_with_fonts(const std::vector<std::string>& fonts) {
  PsdTextLayer layer{.name = "Title", .text = std::string(fonts.size(), 'x') + "\r", .font_set = fonts, .runs = {}};
  for (uint32_t i = 0; i < fonts.size(); ++i) layer.runs.push_back({i, 1});
  PsdCompositeSpec spec;
  spec.width = 4;
  spec.height = 3;
  spec.layer_data = psd_test_text_layer_section({layer});
  return make_test_psd_composite(spec);
}

class PreflightCommandsTest : public HistoryEditsTest {
 protected:
  // Activated in the constructor, so the private configuration is in force before the test body
  // captures or queries anything.
  PreflightCommandsTest() { fontconfig_.activate(); }
  nlohmann::json preflight_args(const std::string& file, const std::string& version) {
    return args({{"fileName", file}, {"versionId", version}});
  }
  static nlohmann::json font(const std::string& name, bool available) {
    return {{"name", name}, {"available", available}};
  }
  // Removes only the content the version points to and leaves its history entry, so a later query
  // has nothing but the recorded fonts to go by. The path comes from the entry itself, so the
  // version must have been captured first.
  void delete_stored_content(const std::string& file, const std::string& id) {
    const auto version = version_in(history_of(file), id);
    ASSERT_TRUE(version.has_value());
    auto stored = resolve_data_path(root_.path(), version->snapshot_rel);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(fs::remove(*stored)) << *stored;
  }

  PrivateFontconfig fontconfig_;
};

TEST_F(PreflightCommandsTest, APhotoshopVersionListsItsFontsAvailableOnlyByExactName) {
  const std::string v = capture("poster.psd", psd_with_fonts({"DejaVuSans-Bold", "dejavu sans", "DejaVu Sans",
                                                              "MinionPro-Regular"}));
  const auto info = ok(kPreflight, preflight_args("poster.psd", v));
  // The list is sorted by bytes, not in document order: the space in "DejaVu Sans" sorts before
  // the "S" in "DejaVuSans-Bold", and lowercase comes last. A family name and a PostScript name
  // both count as installed, but "dejavu sans" does not, as its case differs.
  EXPECT_EQ(info["fonts"], nlohmann::json::array({font("DejaVu Sans", true), font("DejaVuSans-Bold", true),
                                                  font("MinionPro-Regular", false), font("dejavu sans", false)}))
      << info;
  ASSERT_TRUE(info["linkedAssets"].is_array()) << info;
  // The installed font files the capture recorded: absolute paths, so undecided.
  bool bold_file = false;
  for (const auto& asset : info["linkedAssets"]) {
    // An undecided asset has no "available" key at all, which a reader must not take for false.
    EXPECT_FALSE(asset.contains("available")) << asset;
    bold_file = bold_file || fs::path(asset["path"].get<std::string>()).filename() == "DejaVuSans-Bold.ttf";
  }
  EXPECT_TRUE(bold_file) << info;
}

TEST_F(PreflightCommandsTest, AnInDesignPackageListsItsFontEntries) {
  // The single font element yields four entries, one for each of its name attributes. The family
  // and PostScript names match the installed font, while the style "Book" and the full name do
  // not.
  const std::string idml = zip_archive_bytes(
      {{"mimetype", "application/vnd.adobe.indesign-idml-package"},
       {"Resources/Fonts.xml",
        R"(<Font FontFamily="DejaVu Sans" PostScriptName="DejaVuSans" FontStyleName="Book" Name="DejaVu Sans Book"/>)"}});
  const std::string v = capture("layout.idml", idml);
  const auto info = ok(kPreflight, preflight_args("layout.idml", v));
  EXPECT_EQ(info["fonts"], nlohmann::json::array({font("Book", false), font("DejaVu Sans", true),
                                                  font("DejaVu Sans Book", false), font("DejaVuSans", true)}))
      << info;
}

TEST_F(PreflightCommandsTest, APdfListsTheFontsItEmbedsWithoutTheirSubsetPrefix) {
  // The second font is embedded straight from its file but is missing from the private
  // configuration, so it is listed as not available. The pages ask for fonts by full name, while
  // the reply gives the PostScript names.
  const std::string pdf = cairo_pdf_document(
      {.font_files = {kDejaVuSansBoldFile, kNotoSansCjkFile},
       .pages = {{{"DejaVu Sans Bold", "Headline"}, {"Noto Sans CJK KR", "봄 컬렉션"}}}});
  ASSERT_FALSE(pdf.empty());
  const std::string v = capture("flyer.pdf", pdf);
  EXPECT_EQ(ok(kPreflight, preflight_args("flyer.pdf", v))["fonts"],
            nlohmann::json::array({font("DejaVuSans-Bold", true), font("NotoSansCJKkr-Regular", false)}));
}

// Cairo writes a document's fonts after its pictures: in a large PDF they lie past the
// first 8 MiB, and both the preflight and the capture's recorded fonts find them.
TEST_F(PreflightCommandsTest, ALargePdfListsTheFontsWrittenAfterItsPictures) {
  const std::string poster = cairo_pdf_document(
      {.font_files = {kDejaVuSansBoldFile}, .pages = {{{"DejaVu Sans Bold", "Headline"}}}});
  ASSERT_FALSE(poster.empty());
  // Nine MiB of filler pushes the font names past the first 8 MiB, so a reader that stops there
  // would report none.
  const std::string pdf = pdf_with_leading_filler(poster, 9 * 1024 * 1024);
  ASSERT_GT(pdf.find("DejaVuSans-Bold"), size_t(8 * 1024 * 1024));
  const std::string v = capture("large.pdf", pdf);
  const auto expected = nlohmann::json::array({font("DejaVuSans-Bold", true)});
  EXPECT_EQ(ok(kPreflight, preflight_args("large.pdf", v))["fonts"], expected);
  // With the content gone, the second query can only repeat what the capture recorded. The same
  // list shows that the capture also read beyond the first 8 MiB.
  delete_stored_content("large.pdf", v);
  EXPECT_EQ(ok(kPreflight, preflight_args("large.pdf", v))["fonts"], expected) << "the fonts the capture recorded";
}

TEST_F(PreflightCommandsTest, AVersionWithoutItsContentReportsTheFontsItRecorded) {
  const std::string v = capture("poster.psd", psd_with_fonts({"DejaVuSans-Bold", "Garamond"}));
  delete_stored_content("poster.psd", v);
  // The recorded names still come back with an availability each, in the same form as fonts read
  // from content.
  const auto info = ok(kPreflight, preflight_args("poster.psd", v));
  EXPECT_EQ(info["fonts"], nlohmann::json::array({font("DejaVuSans-Bold", true), font("Garamond", false)})) << info;
}

TEST_F(PreflightCommandsTest, TheFirst120FontsAndThe80AssetsAreReported) {
  std::vector<std::string> names;
  // Starting at 1000 keeps every number four digits long, so byte order equals number order and
  // the 120 reported are exactly Font1000 to Font1119.
  for (int i = 0; i < 150; ++i) names.push_back("Font" + std::to_string(1000 + i));
  const std::string v = capture("many.psd", psd_with_fonts(names));
  const auto info = ok(kPreflight, preflight_args("many.psd", v));
  ASSERT_EQ(info["fonts"].size(), 120u);
  EXPECT_EQ(info["fonts"][0], font("Font1000", false));
  EXPECT_EQ(info["fonts"][119], font("Font1119", false));

  const std::string notes = capture("notes.txt", "plain\n");
  // The assets are written into the history entry directly, as a plain text file has no links to
  // capture. Ninety of them exceed the cap of 80.
  edit_history("notes.txt", [&](history::LocalHistory& doc) {
    std::vector<history::LinkedAssetInfo> assets;
    for (int i = 0; i < 90; ++i) assets.push_back({.path = "links/" + std::to_string(i) + ".png", .hash = {}});
    doc.versions.front().linked_assets = assets;
  });
  EXPECT_EQ(ok(kPreflight, preflight_args("notes.txt", notes))["linkedAssets"].size(), 80u);
}

TEST_F(PreflightCommandsTest, LinkedAssetsAreFoundBesideTheDriveOrLeftUndecided) {
  const std::string v = capture("brochure.txt", "see the pictures\n");
  // Relative asset paths are looked up from the drive's folder, so this file is what makes
  // "links/present.png" available.
  put(drive_folder() / "links" / "present.png", "png");
  edit_history("brochure.txt", [](history::LocalHistory& doc) {
    // One path of each kind: absolute, relative and present, relative and missing, and one that
    // climbs out of the drive's folder. Only the two that stay inside the folder get a true or
    // false; the others are left undecided whether or not the file exists.
    doc.versions.front().linked_assets = std::vector<history::LinkedAssetInfo>{
        {.path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", .hash = {}},
        {.path = "links/present.png", .hash = {}},
        {.path = "links/missing.png", .hash = {}},
        {.path = "../outside.png", .hash = {}},
    };
  });
  const auto info = ok(kPreflight, preflight_args("brochure.txt", v));
  EXPECT_EQ(info["fonts"], nlohmann::json::array());
  EXPECT_EQ(info["linkedAssets"], nlohmann::json::array({
                                      {{"path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}},
                                      {{"path", "links/present.png"}, {"available", true}},
                                      {{"path", "links/missing.png"}, {"available", false}},
                                      {{"path", "../outside.png"}},
                                  }))
      << info;

  // Without the drive in the registry nothing is decided.
  register_drives({});
  for (const auto& asset : ok(kPreflight, preflight_args("brochure.txt", v))["linkedAssets"]) {
    EXPECT_FALSE(asset.contains("available")) << asset;
  }
}

TEST_F(PreflightCommandsTest, ImagesAnswerAtOnceAndBadInputOrUnknownVersionsAreRefusedWritingNothing) {
  try {
    // The exception destroys the guard while the lock is held, and the lock remembers this: later
    // commands that need it fail with "io_error". That makes it visible which requests get as far
    // as taking the lock.
    auto guard = env_.state->io_lock->lock();
    throw std::runtime_error("a holder died");
  } catch (const std::runtime_error&) {
  }
  // Answered by extension alone, in either case: the version does not exist and the lock is
  // unusable, yet the reply is an empty result.
  EXPECT_EQ(ok(kPreflight, preflight_args("photo.PNG", "ev_none")),
            nlohmann::json({{"fonts", nlohmann::json::array()}, {"linkedAssets", nlohmann::json::array()}}));
  EXPECT_EQ(ok(kPreflight, preflight_args("raw/shot.cr3", "ev_none"))["fonts"], nlohmann::json::array());
  // The same version id with a Photoshop name does need the history, so it runs into the broken
  // lock.
  EXPECT_EQ(rejected(kPreflight, preflight_args("poster.psd", "ev_none")), "io_error");
  EXPECT_FALSE(fs::exists(root_.path() / "History")) << "an image's answer reads and makes nothing";

  const std::string long_id(8193, 'c');
  // All of these give "invalid_input" rather than "io_error", so arguments are checked before the
  // lock is taken. The first has an image name, so the check also comes before the image shortcut.
  // In the third only the overlong cloud id is at fault.
  const nlohmann::json refused[] = {
      preflight_args("photo.png", "path:/tmp/x"),
      preflight_args("  ", "ev_a"),
      args({{"fileName", "poster.psd"}, {"versionId", "ev_a"}, {"cloudVersionId", long_id}}),
      {{"driveId", " "}, {"fileName", "poster.psd"}, {"versionId", "ev_a"}},
  };
  for (const auto& a : refused) EXPECT_EQ(rejected(kPreflight, a), "invalid_input") << a;
}

TEST_F(PreflightCommandsTest, AnUnknownVersionIsNotFoundAndTheHistoryStaysAsItWas) {
  const std::string v = capture("poster.psd", psd_with_fonts({"Garamond"}));
  // Taken after the capture, which writes to this folder itself, so any later difference comes
  // from the queries.
  const auto before = tree_of(root_.path() / "History");
  EXPECT_EQ(rejected(kPreflight, preflight_args("poster.psd", "ev_missing")), "version_not_found");
  // The version exists, but under another file: an id is looked up only in the history of the file
  // named.
  EXPECT_EQ(rejected(kPreflight, preflight_args("other.psd", v)), "version_not_found");
  const auto blank_cloud = ok(kPreflight, args({{"fileName", "poster.psd"}, {"versionId", v}, {"cloudVersionId", "  "}}));
  EXPECT_EQ(blank_cloud["fonts"], nlohmann::json::array({font("Garamond", false)})) << "a blank cloud id is none";
  EXPECT_EQ(tree_of(root_.path() / "History"), before) << "nothing written";
}

}  // namespace
}  // namespace kelvo::testing
