// The installed font files of a document's fonts as linked assets, over a private
// fontconfig configuration holding DejaVu Sans and DejaVu Sans Bold only: which names
// resolve, that two names of one face add its file once, that a listed path is not
// added again, and that each file is hashed by its own path.
#include "capture/installed_font_assets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/manual_clock.h"
#include "support/private_fontconfig.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

class InstalledFontAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fontconfig_.activate();
    fonts_ = InstalledFontDatabase::load();
    ASSERT_EQ(fonts_->faces().size(), 2u) << "only the two private copies are installed";
  }
  std::vector<std::string> files_of(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const InstalledFontFile& found : installed_font_files(names, *fonts_)) out.push_back(found.text);
    return out;
  }
  std::string copy(const char* face) const { return (fontconfig_.fonts_dir() / face).string(); }

  testing::PrivateFontconfig fontconfig_;
  std::shared_ptr<const InstalledFontDatabase> fonts_;
  testing::ManualClock clock_;
};

TEST_F(InstalledFontAssetsTest, NamesResolveByPostScriptOrFamilyNameAndEachFileComesOnce) {
  const std::string regular = copy("DejaVuSans.ttf");
  const std::string bold = copy("DejaVuSans-Bold.ttf");
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> files;
  } cases[] = {
      {{"DejaVuSans-Bold"}, {bold}},
      {{"dejavusans-bold"}, {bold}},  // the tables are looked up lower-cased
      {{"Arial"}, {}},                // fontconfig answers some face, whose family is not Arial
      {{"ArialMT", "Helvetica"}, {}},
      {{"DejaVu Sans", "DejaVuSans"}, {regular}},
      {{"  DejaVu Sans  "}, {regular}},
      {{"DejaVuSans-Bold", "DejaVu Sans"}, {bold, regular}},
      {{std::string(201, 'a'), "   ", ""}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(files_of(c.names), c.files) << ::testing::PrintToString(c.names);
}

TEST_F(InstalledFontAssetsTest, FilesAreAppendedOnceEachHashedByTheirOwnPath) {
  const std::string regular = copy("DejaVuSans.ttf");
  const std::string bold = copy("DejaVuSans-Bold.ttf");
  std::vector<history::LinkedAssetInfo> assets = {{.path = "Links/hero.png", .hash = std::nullopt},
                                                  {.path = regular, .hash = std::nullopt}};
  const auto deadline = clock_.steady_now() + kLinkedAssetHashBudget;
  installed_font_assets(assets, {"DejaVu Sans", "DejaVuSans-Bold", "DejaVuSans"}, *fonts_, clock_, deadline);
  ASSERT_EQ(assets.size(), 3u) << "the regular face was listed already";
  EXPECT_EQ(assets[1].hash, std::nullopt) << "an entry already listed is left as it was";
  EXPECT_EQ(assets[2].path, bold);
  Sha256 sha;
  sha.update(testing::slurp(bold));
  EXPECT_EQ(assets[2].hash, sha.final_hex());

  std::vector<history::LinkedAssetInfo> late;
  installed_font_assets(late, {"DejaVuSans-Bold"}, *fonts_, clock_, clock_.steady_now());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].hash, std::nullopt) << "past the budget a file keeps no hash";
}

}  // namespace
}  // namespace kelvo::capture
