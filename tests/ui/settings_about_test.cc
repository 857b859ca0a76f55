// The "About and updates" section of the Settings page in the real webview, against the
// stand-in as update feed and account hub: the tray's update event shows the offer,
// Export reveals the bundle's zip, and usage reports switched on show their payload.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "shell/desktop/opener.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kSettingsAboutMode = "settings-about";

int about_scenario(const ScenarioContext& context, json& seen) {
  // The Settings page reads the keyring.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  testing::CloudStandIn stand_in(context.dir / "stand-in");
  if (!stand_in.start()) {
    seen["error"] = "the stand-in did not start";
    return 3;
  }
  json platforms = json::object();
  for (const char* arch : {"amd64", "arm64"}) platforms[std::string("debian-") + arch] = {{"url", "u"}, {"signature", "s"}};
  stand_in.set_update_feed(200, json({{"version", "0.7.0"},
                                      {"notes", "Quicker restores"},
                                      {"pub_date", "2025-01-15T09:30:00+09:00"},
                                      {"platforms", platforms}})
                                    .dump());
  ::setenv("KELVO_UPDATE_FEED_URLS", (stand_in.origin() + "/releases/updates/latest.json").c_str(), 1);
  ::setenv("KELVO_ACCOUNT_HUB_URL", stand_in.origin().c_str(), 1);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page;
  page.driver = "settings_about_driver.js";
  page.opener = opener;
  page.tray = true;
  page.hook = [opener](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_opener_calls") return false;
    call.respond(true, json(opener->calls()).dump());
    return true;
  };
  const int code = testing::run_page(context, seen, page);
  seen["reports"] = stand_in.usage_reports();
  seen["problems"] = stand_in.problems();
  return code;
}

const testing::ChildMode kAboutMode(kSettingsAboutMode, [] {
  static const testing::Scenario scenarios[] = {{"about", about_scenario}};
  return testing::run_scenario_child(scenarios);
});

class SettingsAboutPage : public testing::DesktopScenarioTest {
 protected:
  SettingsAboutPage() : DesktopScenarioTest(kSettingsAboutMode) {}
};

TEST_F(SettingsAboutPage, TrayOfferExportAndUsageReports) {
  auto result = run("about");
  json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["trayEntry"], true);
  EXPECT_EQ(seen["offer"], "Version 0.7.0 is available.");
  EXPECT_EQ(seen["date"], "2025-01-15 9:30:00.0 +09:00:00");
  EXPECT_EQ(seen["notes"], "Quicker restores");
  EXPECT_EQ(seen["version"], "0.1.0");
  ASSERT_EQ(seen["opener"].size(), 1u) << seen["opener"].dump();
  const std::string call = seen["opener"][0].dump();
  EXPECT_NE(call.find(".zip"), std::string::npos) << call;
  EXPECT_NE(seen["exported"].get<std::string>().find("Diagnostics"), std::string::npos) << seen["exported"];
  EXPECT_NE(seen["payloadOff"].get<std::string>().find("\"deviceId\":\"<device-id>\""), std::string::npos);
  EXPECT_EQ(seen["pendingNote"], "The device id is a random id made when you switch reports on.");
  EXPECT_EQ(seen["switchedOn"], true);
  // Switched on during this launch: the report goes with the next one.
  EXPECT_EQ(seen["reports"].size(), 0u);
  EXPECT_NE(seen["payloadOn"].get<std::string>().find("\"appVersion\":\"0.1.0\""), std::string::npos);
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
