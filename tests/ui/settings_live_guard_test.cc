// The Settings page's Live Guard section in the real webview with the program's own
// commands and data folder (tests/ui/settings_live_guard_driver.js).
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the Settings page in Korean with one existing folder at hand and compares the script's
// report with fixed texts and values. The scenario prepares the keyring and the folder before the
// page starts, and the test reads the resulting JSON. It covers the switches, the stored
// preferences, two refused folders and the English wording.
constexpr const char* kLiveGuardMode = "settings-live-guard";

int live_guard_scenario(const testing::ScenarioContext& context, json& seen) {
  // The Settings page reads the keyring.
  auto keyring = testing::SecretServiceSession::shared();
  // Without a Secret Service the run ends with 3 and a reason under "error". The report then has
  // no "en", and the test's first assertion prints that reason.
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  testing::PageRun page;
  page.driver = "settings_live_guard_driver.js";
  page.locale = "ko";
  const fs::path staging = context.dir / "Staging";
  // The folder has to exist before the run, because the page refuses one that is not there.
  fs::create_directories(staging);
  // The path depends on this run's directory, so it is passed in, and the test compares only its
  // ending, "/Staging".
  page.given = {{"staging", staging.string()}};
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kLiveGuardChildMode(kLiveGuardMode, [] {
  static const testing::Scenario scenarios[] = {{"live-guard", live_guard_scenario}};
  return testing::run_scenario_child(scenarios);
});

class SettingsLiveGuardSection : public testing::DesktopScenarioTest {
 protected:
  SettingsLiveGuardSection() : DesktopScenarioTest(kLiveGuardMode) {}
};

TEST_F(SettingsLiveGuardSection, SaysItCannotBeSwitchedOnHereAndStoresItsPreferences) {
  auto result = run("live-guard");
  const json seen = testing::seen_of(result);
  // `seen` is const, and nlohmann::json does not allow looking up a missing key with [] on a const
  // object, so a run that broke off stops here.
  ASSERT_TRUE(seen.contains("en")) << seen.dump(2) << result.output;

  const json& ko = seen["ko"];
  EXPECT_EQ(ko["rule"], "이 화면에서는 Live Guard를 켜거나 끌 수 없어요. 아래 두 스위치는 지금 상태를 보여 줄 뿐이에요.");
  EXPECT_NE(ko["running"].get<std::string>().find("작동하지 않아요"), std::string::npos) << ko["running"];
  // Both off (as the settings report them here), shown and not offered.
  EXPECT_EQ(ko["switches"], json::parse(R"([{"checked":false,"disabled":true},{"checked":false,"disabled":true}])"));

  // This is the stored id; the English page shows the same preset as "Protection first".
  EXPECT_EQ(seen["preset"], "protection");
  EXPECT_EQ(seen["timing"], "작업을 8초마다 살펴보고, 20초 동안 바뀌지 않으면 보관해요.");
  EXPECT_EQ(seen["maxBytes"], 5 * 1024 * 1024);
  // Checked first because get<std::string>() throws on anything but a string.
  ASSERT_TRUE(seen["staging"].is_string()) << seen.dump(2);
  EXPECT_TRUE(seen["staging"].get<std::string>().ends_with("/Staging")) << seen["staging"];
  EXPECT_EQ(seen["refusal"]["state"], "error");
  EXPECT_EQ(seen["refusal"]["text"], "폴더의 전체 경로를 적어 주세요. 전체 경로는 /로 시작해요.");
  EXPECT_EQ(seen["stagingAfterRefusal"], seen["staging"]) << "a refused folder keeps the stored one";
  // The field, too, must show the stored folder again after the refusal.
  EXPECT_EQ(seen["fieldAfterRefusal"], seen["staging"]);
  // A second kind of refusal: the path is acceptable in form, but no folder is there.
  EXPECT_EQ(seen["missing"]["state"], "error");
  EXPECT_EQ(seen["missing"]["text"], "그 폴더가 없어요. 폴더를 먼저 만든 뒤 다시 적어 주세요. 저장된 폴더는 그대로예요.");
  EXPECT_EQ(seen["stagingAfterMissing"], seen["staging"]);

  const json& en = seen["en"];
  EXPECT_EQ(en["title"], "Live Guard");
  EXPECT_EQ(en["rule"], "Live Guard cannot be switched on or off here. The two switches below only show its current state.");
  // The same 8 and 20 seconds as in the Korean sentence above.
  EXPECT_EQ(en["timing"], "Your work is looked at every 8 seconds and kept once it has not changed for 20 seconds.");
  EXPECT_EQ(en["preset"], "Protection first");
}

}  // namespace
}  // namespace kelvo
