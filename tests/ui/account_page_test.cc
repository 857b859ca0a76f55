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
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kMode = "account-page";

// The token the hub's sign-in page hands over in its connect link: {"email":"ana@example.com"}.
constexpr const char* kHubPageToken = "h.eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSJ9.hubpage";

int sign_in_scenario(const ScenarioContext& context, json& seen) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  // The account's token, as the hub's page hands it over.
  stand_in->set_token(kHubPageToken);
  // The session the hub answers when it checks that token (this device registered for
  // the same account): the account the page names is the one the service names.
  stand_in->set_next_token("h.eyJlbWFpbCI6ImFuYUBleGFtcGxlLmNvbSJ9.s2");
  const int code = testing::run_page(context, seen, "settings_account_driver.js", "en", {});
  seen["problems"] = stand_in->problems();
  seen["registrations"] = stand_in->device_registrations();
  return code;
}

// Signed out, in Korean or English: the switches that need an account, a connect code
// the service does not know.
int signed_out_scenario(const ScenarioContext& context, json& seen, const char* locale) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  const int code =
      testing::run_page(context, seen, "settings_signed_out_driver.js", locale, {}, json{{"locale", locale}});
  seen["problems"] = stand_in->problems();
  return code;
}
int signed_out_ko(const ScenarioContext& context, json& seen) { return signed_out_scenario(context, seen, "ko"); }
int signed_out_en(const ScenarioContext& context, json& seen) { return signed_out_scenario(context, seen, "en"); }

const testing::ChildMode kAccountMode(kMode, [] {
  static const testing::Scenario scenarios[] = {
      {"sign-in", sign_in_scenario}, {"signed-out-ko", signed_out_ko}, {"signed-out-en", signed_out_en}};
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
  EXPECT_TRUE(seen["aiUsage"].get<std::string>().ends_with(" used this month")) << seen["aiUsage"];
  EXPECT_EQ(seen["kind"], "account_logout");
  EXPECT_EQ(seen["question"], "Sign ana@example.com out on this computer?");
  EXPECT_EQ(seen["afterNo"], "cloud_active");
  EXPECT_EQ(seen["ask"], "Sign out on this computer? The cloud history goes off too.");
  EXPECT_EQ(seen["signedOut"], "You are not signed in.");
  EXPECT_EQ(seen["hasToken"], false);
  EXPECT_EQ(seen["registrations"], 1);
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
  // The sign-in page held the token: once the program and its web processes have ended,
  // nothing of it is kept on disk (the web views' caches and data included) under the
  // private home and its data folders.
  EXPECT_EQ(json(testing::files_holding(result.dir, kHubPageToken)), json::array());
}

// What a signed-out page says, in each language.
struct SignedOutWords {
  const char* scenario;
  const char* label;
  const char* cloud_hint;
  const char* wrong_code;
};

TEST_F(AccountPage, SignedOutTheCloudSwitchStaysOffAndAConnectCodeIsAnsweredBesideItsField) {
  const SignedOutWords cases[] = {
      {"signed-out-en", "Status", "The cloud history needs a KELVO account: sign in above to turn it on.",
       "This connect code is wrong or has expired. Get a new code on your account page and enter it."},
      {"signed-out-ko", "상태", "클라우드 기록은 KELVO 계정이 있어야 쓸 수 있어요. 위에서 로그인하면 켤 수 있어요.",
       "이 연결 코드는 맞지 않거나 시간이 지났어요. 계정 페이지에서 새 코드를 받아 넣어 주세요."},
  };
  for (const SignedOutWords& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto result = run(c.scenario);
    json seen = testing::seen_of(result);
    ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
    EXPECT_EQ(seen["label"], c.label);
    EXPECT_EQ(seen["cloud"]["checked"], false);
    EXPECT_EQ(seen["cloud"]["disabled"], true);
    EXPECT_EQ(seen["cloud"]["hint"], c.cloud_hint);
    EXPECT_EQ(seen["cloud"]["checkedAfterClick"], false);
    EXPECT_EQ(seen["cloud"]["storedAfter"], false);
    EXPECT_TRUE(seen["cloud"]["notice"].is_null()) << seen["cloud"]["notice"];
    EXPECT_EQ(seen["code"]["text"], c.wrong_code) << seen["code"]["code"];
    EXPECT_EQ(seen["code"]["besideField"], true);
    EXPECT_EQ(seen["code"]["sectionError"], false);
    const std::string text = seen["pageText"];
    for (const char* wrong : {"Now\n", "클라우드 기록을 켰어요", "The cloud history is on.", "0 / 50", "0 of 50"}) {
      EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << " in: " << text;
    }
  }
}

}  // namespace
}  // namespace kelvo
