// The page driver's own calls (support/page_scenario.h) in the real program: files it
// saves land in the scenario's folder byte for byte and nowhere else, and its
// screenshots are real pictures of the page kept after the test.
#include <gtest/gtest.h>
#include "base/json.h"

#include "previews/png_codec.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int page_harness_scenario(const testing::ScenarioContext& context, json& seen) {
  fs::create_directories(context.dir / "Work");
  return testing::run_page(context, seen, "page_harness_driver.js", "en", {},
                           {{"work", (context.dir / "Work").string()},
                            {"outside", (context.dir.parent_path() / "page-harness-outside.png").string()}});
}

// The same data folder before and after a restart; the second run keeps the language
// and the preferences the first one stored.
int page_harness_before_restart(const testing::ScenarioContext& context, json& seen) {
  fs::create_directories(context.dir / "Kept");
  return testing::run_page(context, seen, "page_harness_restart_driver.js", "en", {},
                           {{"phase", "before"}, {"folder", (context.dir / "Kept").string()}});
}

int page_harness_after_restart(const testing::ScenarioContext& context, json& seen) {
  return testing::run_page(context, seen, "page_harness_restart_driver.js", "", {}, {{"phase", "after"}});
}

const testing::ChildMode kPageHarnessMode("page-harness", [] {
  static const testing::Scenario scenarios[] = {{"hooks", page_harness_scenario},
                                                {"before-restart", page_harness_before_restart},
                                                {"after-restart", page_harness_after_restart}};
  return testing::run_scenario_child(scenarios);
});

class PageHarness : public testing::DesktopScenarioTest {
 protected:
  PageHarness() : DesktopScenarioTest("page-harness") {}
};

TEST_F(PageHarness, SavesReadsAndRefusesFilesAndKeepsAScreenshot) {
  auto result = run("hooks");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("shot")) << seen.dump(2);

  // The pictures are real: a red PNG and a blue Photoshop document of the asked size.
  const std::string png = testing::slurp(result.dir / "Work/red.png");
  const auto picture = previews::decode_png_rgba(png);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, 40u);
  EXPECT_EQ(picture->height, 30u);
  EXPECT_EQ(testing::png_distinct_colours(png), 1u);
  EXPECT_EQ((std::vector<uint8_t>(picture->pixels.begin(), picture->pixels.begin() + 4)),
            (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(seen["png"]["size"], png.size());
  EXPECT_EQ(seen["png"]["path"], (result.dir / "Work/red.png").string());
  const std::string psd = testing::slurp(result.dir / "Work/blue.psd");
  EXPECT_EQ(psd.substr(0, 4), "8BPS");
  EXPECT_EQ(seen["psd"]["size"], psd.size());
  EXPECT_EQ(testing::slurp(result.dir / "Work/raw.bin"), std::string("\x00\x01\x02\xff", 4));

  // What it reads back is the file's bytes.
  EXPECT_EQ(testing::page_base64_decode(seen["readBack"]["base64"].get<std::string>()), png);
  EXPECT_EQ(seen["readBack"]["size"], png.size());

  // Outside the scenario's folder nothing is written; bad arguments say so.
  EXPECT_EQ(seen["refused"], json::parse(R"({"parent": "outside_scenario", "absolute": "outside_scenario",
                                             "kind": "invalid_input", "base64": "invalid_input"})"));
  EXPECT_FALSE(fs::exists(result.dir.parent_path() / "outside.png"));
  EXPECT_FALSE(fs::exists(result.dir.parent_path() / "page-harness-outside.png"));
  EXPECT_FALSE(fs::exists(result.dir / "Work/x.gif"));
  EXPECT_EQ(seen["missing"], "not_found");

  // The screenshot is the window's page, kept under the test's name, not a blank frame.
  const fs::path shot = seen["shot"]["path"].get<std::string>();
  EXPECT_EQ(shot.parent_path().filename(), "PageHarness.SavesReadsAndRefusesFilesAndKeepsAScreenshot");
  EXPECT_EQ(shot.filename(), "sidebar.png");
  const std::string shot_bytes = testing::slurp(shot);
  EXPECT_EQ(seen["shot"]["bytes"], shot_bytes.size());
  const auto shot_picture = previews::decode_png_rgba(shot_bytes);
  ASSERT_TRUE(shot_picture.has_value());
  EXPECT_EQ(seen["shot"]["width"], shot_picture->width);
  EXPECT_GE(shot_picture->width, 640u);
  EXPECT_GE(shot_picture->height, 400u);
  EXPECT_GT(seen["shot"]["colours"].get<int>(), 20) << "a page with a sidebar and text has many colours";
  EXPECT_EQ(seen["shot"]["colours"], testing::png_distinct_colours(shot_bytes));
}

TEST_F(PageHarness, ARestartKeepsTheDataFolderAndWhatTheFirstRunStored) {
  const auto runs = run_in_turn({"before-restart", "after-restart"});
  ASSERT_EQ(runs.size(), 2u) << runs.back().output;
  EXPECT_EQ(testing::seen_of(runs[0]).value("phase", json()), "before");
  const json after = testing::seen_of(runs[1]);
  EXPECT_EQ(after.value("phase", json()), "after") << after.dump(2);
  EXPECT_EQ(after.value("drives", json()), json::array({"Kept"})) << after.dump(2);
  // The second run started on the preferences the first one saved.
  const json prefs = json::parse(testing::slurp(runs[1].dir / testing::kPageDataDir / "Metadata/app_preferences.json"),
                                 nullptr, false);
  ASSERT_TRUE(prefs.is_object());
  EXPECT_EQ(prefs.value("maxVersionsPerFile", json()), 77) << prefs.dump(2);
  EXPECT_EQ(prefs.value("uiLocale", std::string()), "en");
}

}  // namespace
}  // namespace kelvo
