// The account section of the Settings page in the real webview, against the cloud
// stand-in as service and hub: signing in through the program's own sign-in window,
// a link from outside that is asked about first, signing out.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "support/cloud_stand_in.h"
#include "ui/cloud_page_services.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kMode = "account-page";

int sign_in_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  // The account's token, as the hub's page hands it over: {"email":"ana@example.com"}.
  stand_in->set_token("h.eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSJ9.s");
  // The session the hub answers when it checks that token (this device registered for
  // the same account): the account the page names is the one the service names.
  stand_in->set_next_token("h.eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSJ9.s2");
  const int code = testing::run_page(context, seen, "settings_account_driver.js", "en", {});
  seen["problems"] = stand_in->problems();
  seen["registrations"] = stand_in->device_registrations();
  return code;
}

const testing::ChildMode kAccountMode(kMode, [] {
  static const testing::Scenario scenarios[] = {{"sign-in", sign_in_scenario}};
  return testing::run_scenario_child(scenarios);
});

class AccountPage : public testing::DesktopScenarioTest {
 protected:
  AccountPage() : DesktopScenarioTest(kMode) {}
};

TEST_F(AccountPage, SignsInThroughTheWindowAsksAboutALinkAndSignsOut) {
  auto result = run("sign-in");
  json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["before"], "You are not signed in.");
  EXPECT_EQ(seen["signedIn"], "Signed in as ana@example.com, with the cloud history on.");
  EXPECT_NE(seen["quota"].get<std::string>().find("used"), std::string::npos) << seen["quota"];
  EXPECT_EQ(seen["notice"], "You are signed in.");
  EXPECT_EQ(seen["kind"], "account_logout");
  EXPECT_EQ(seen["question"], "Sign ana@example.com out on this computer?");
  EXPECT_EQ(seen["afterNo"], "cloud_active");
  EXPECT_EQ(seen["ask"], "Sign out on this computer? The cloud history goes off too.");
  EXPECT_EQ(seen["signedOut"], "You are not signed in.");
  EXPECT_EQ(seen["hasToken"], false);
  EXPECT_EQ(seen["registrations"], 1);
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
