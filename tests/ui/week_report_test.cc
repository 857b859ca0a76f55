// The week report in the real webview with the program's own commands and data folder:
// the core's weekly prompt opens the offer, the offer opens the report, and dismissing
// it records the week (tests/ui/week_report_driver.js).
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "desktop_shell/weekly_digest.h"
#include "shell/desktop/desktop_app.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWeekReportMode = "week-report-page";

int week_scenario(const testing::ScenarioContext& context, json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  const fs::path work = context.dir / "Posters";
  fs::create_directories(work);
  testing::PageRun page;
  page.driver = "week_report_driver.js";
  page.locale = "ko";
  page.given = {{"folder", work.string()}};
  // The weekly check's announcement, sent as the check sends it (to every window).
  // The report is kept for 45 seconds once computed (the tray's snapshot at start-up
  // computes it before this run saves anything): e2e_week_forget lets the next
  // get_weekly_digest count the version saved here.
  page.hook = [](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name == "e2e_week_prompt") {
      app.emit("weekly-digest:prompt", "null");
    } else if (call.name == "e2e_week_forget") {
      desktop_shell::weekly_digest_cache_clear();
    } else {
      return false;
    }
    call.respond(true, "null");
    return true;
  };
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kWeekChildMode(kWeekReportMode, [] {
  static const testing::Scenario scenarios[] = {{"week", week_scenario}};
  return testing::run_scenario_child(scenarios);
});

class WeekReportPage : public testing::DesktopScenarioTest {
 protected:
  WeekReportPage() : DesktopScenarioTest(kWeekReportMode) {}
};

TEST_F(WeekReportPage, ThePromptOffersTheReportAndDismissingItRecordsTheWeek) {
  auto result = run("week");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("dismissed")) << seen.dump(2) << result.output;
  const std::string week = seen["week"].get<std::string>();
  ASSERT_FALSE(week.empty());

  EXPECT_TRUE(seen["before"]["lastAutoShownWeekId"].is_null()) << seen["before"].dump();
  EXPECT_TRUE(seen["before"]["dismissedWeekId"].is_null()) << seen["before"].dump();
  EXPECT_NE(seen["offerText"].get<std::string>().find("이번 주 보호 리포트가 준비됐어요"), std::string::npos)
      << seen["offerText"];
  EXPECT_EQ(seen["focusWithOffer"], "nav-activity") << "the offer never takes the focus";
  EXPECT_EQ(seen["shown"]["lastAutoShownWeekId"], week);
  EXPECT_TRUE(seen["shown"]["dismissedWeekId"].is_null());

  const json& report = seen["report"];
  EXPECT_EQ(seen["offerAfterView"], false);
  EXPECT_EQ(report["title"], "이번 주 보호 리포트");
  EXPECT_EQ(report["summary"], "지난 7일 동안 KELVO가 버전 1개를 남겼어요. 지금 파일 1개를 지키고 있어요.");
  EXPECT_EQ(report["top"], json::array({"poster.png"}));
  EXPECT_EQ(report["picture"], "ready") << "the file's newest version's picture";
  EXPECT_EQ(report["weekId"], week);
  EXPECT_TRUE(seen["afterView"]["dismissedWeekId"].is_null()) << "viewing the report is no dismissal";

  EXPECT_EQ(seen["dismissed"]["dismissedWeekId"], week);
  EXPECT_EQ(seen["dismissed"]["lastAutoShownWeekId"], week);
  EXPECT_EQ(seen["sidebarOpens"], true);
  EXPECT_EQ(seen["focusAfterClose"], "open-week-report") << "closing gives the focus back";
}

}  // namespace
}  // namespace kelvo
