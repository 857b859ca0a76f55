// The Settings page's AutoRecover and Adobe plug-ins sections in the real webview with
// the program's own commands and data folder (tests/ui/settings_adobe_driver.js): an
// AutoRecover folder of Photoshop under the roaming folder, an Illustrator installed
// in a program-files folder, Photoshop not installed.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdobeMode = "settings-adobe";

int adobe_scenario(const testing::ScenarioContext& context, json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  // This child is the program: what it finds is what these folders hold.
  const fs::path appdata = context.dir / "AppData";
  fs::create_directories(appdata / "Adobe" / "Adobe Photoshop 2024" / "AutoRecover");
  ::setenv("APPDATA", appdata.string().c_str(), 1);
  const fs::path program_files = context.dir / "Program Files";
  testing::put(program_files / "Adobe" / "Adobe Illustrator 2024" / "Illustrator.exe", "MZ");
  ::setenv("KELVO_ADOBE_PROGRAM_FILES", program_files.string().c_str(), 1);
  testing::PageRun page;
  page.driver = "settings_adobe_driver.js";
  page.locale = "ko";
  seen["folder"] = (appdata / "Adobe" / "Adobe Photoshop 2024" / "AutoRecover").string();
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kAdobeChildMode(kAdobeMode, [] {
  static const testing::Scenario scenarios[] = {{"adobe", adobe_scenario}};
  return testing::run_scenario_child(scenarios);
});

class SettingsAdobeSections : public testing::DesktopScenarioTest {
 protected:
  SettingsAdobeSections() : DesktopScenarioTest(kAdobeMode) {}
};

TEST_F(SettingsAdobeSections, ShowTheFoldersAndPlugInsAndSayWhatIsNotInstalled) {
  auto result = run("adobe");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("en")) << seen.dump(2) << result.output;

  const json& ko = seen["ko"];
  EXPECT_EQ(ko["title"], "Adobe 자동복구본 보관");
  ASSERT_EQ(ko["folders"].size(), 1u) << ko.dump(2);
  EXPECT_TRUE(ko["folders"][0].get<std::string>().ends_with("/AppData/Adobe/Adobe Photoshop 2024/AutoRecover"))
      << ko["folders"];
  // The switch turned over is stored, and the sentence above it follows.
  EXPECT_NE(seen["switchBefore"], seen["switchAfter"]);
  EXPECT_EQ(seen["stored"], seen["switchAfter"]);
  EXPECT_EQ(seen["stateAfter"], seen["switchAfter"].get<bool>() ? "지금 자동복구본을 보관하고 있어요."
                                                                 : "지금은 자동복구본을 보관하지 않아요.");
  EXPECT_EQ(seen["add"]["state"], "note");
  EXPECT_EQ(seen["add"]["text"],
            "이 컴퓨터에서는 폴더를 고르는 창을 열 수 없어요. 위에 보이는 Adobe의 자동복구 폴더는 그대로 지켜봐요.");
  EXPECT_EQ(seen["add"]["focused"], true);

  // Photoshop is not installed: said as such, and its install button is off.
  EXPECT_EQ(ko["photoshop"]["host"], "absent");
  EXPECT_EQ(ko["photoshop"]["absent"],
            "이 컴퓨터에는 Photoshop이 설치되어 있지 않아요. Photoshop을 설치한 뒤에 플러그인을 설치할 수 있어요.");
  EXPECT_EQ(ko["photoshop"]["installDisabled"], true);
  EXPECT_EQ(ko["photoshop"]["state"], "이 KELVO에는 설치 파일이 들어 있지 않아서 설치할 수 없어요.");
  // Illustrator is: no absence sentence, its buttons answer.
  EXPECT_EQ(ko["illustrator"]["host"], "present");
  EXPECT_TRUE(ko["illustrator"]["absent"].is_null());
  EXPECT_EQ(ko["illustrator"]["installDisabled"], false);
  EXPECT_EQ(seen["install"]["text"], "이 KELVO에는 설치 파일이 들어 있지 않아서 설치할 수 없어요.");
  EXPECT_EQ(seen["install"]["code"], "no_bundled_zip");
  EXPECT_EQ(seen["install"]["focused"], true);
  EXPECT_EQ(seen["recheck"]["state"], ko["illustrator"]["state"]);

  const json& en = seen["en"];
  EXPECT_EQ(en["title"], "Adobe AutoRecover copies");
  EXPECT_EQ(en["pluginsTitle"], "Adobe plug-ins");
  EXPECT_EQ(en["photoshop"]["absent"],
            "Photoshop is not installed on this computer. The plug-in can be installed once Photoshop is.");
  EXPECT_EQ(en["illustrator"]["state"],
            "This copy of KELVO does not carry the installation file, so it cannot be installed.");
}

}  // namespace
}  // namespace kelvo
