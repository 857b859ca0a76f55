// The tray menu of the whole program, in the real webview with its own commands and
// data folder: the tray icon is a recording back end, so the driver reads the menu the
// program set and chooses its entries as a click does (tests/ui/tray_driver.js). Every
// entry leads to what it names; the recent files follow a new version.
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kTrayMode = "tray-menu-page";

int tray_scenario(const testing::ScenarioContext& context, json& seen) {
  // The Settings page reads the keyring.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  const fs::path work = context.dir / "Posters";
  const fs::path second = context.dir / "Client Work";
  fs::create_directories(work);
  fs::create_directories(second);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page;
  page.driver = "tray_driver.js";
  ::setenv("KELVO_UPDATE_FEED_URLS", "", 1);
  page.tray = true;
  page.given = {{"folder", work.string()}};
  page.picks = {second};  // the folder "Add protected folder…" asks for
  page.opener = opener;
  page.hook = [opener](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_opener_calls") return false;
    call.respond(true, json(opener->calls()).dump());
    return true;
  };
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kTrayChildMode(kTrayMode, [] {
  static const testing::Scenario scenarios[] = {{"tray", tray_scenario}};
  return testing::run_scenario_child(scenarios);
});

class TrayMenuPage : public testing::DesktopScenarioTest {
 protected:
  TrayMenuPage() : DesktopScenarioTest(kTrayMode) {}
};

TEST_F(TrayMenuPage, EveryEntryLeadsToWhatItNamesAndRecentFilesFollowNewVersions) {
  auto result = run("tray");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("led")) << seen.dump(2) << result.output;

  EXPECT_EQ(seen["recentLabel"], "poster.png");
  // No AutoRecover check, which shows only while AutoRecover orphan versions exist.
  std::set<std::string> ids;
  for (const json& e : seen["entries"]) ids.insert(e["id"].get<std::string>());
  EXPECT_FALSE(ids.contains("tray_urgent_autorecover"));
  // The week report's entry (its figures are the report's as last computed, kept for
  // 45 seconds: tests/ui/week_report_test.cc sees them) opens the report over the
  // page shown.
  std::string week_label;
  for (const json& e : seen["entries"]) {
    if (e["id"] == "tray_weekly_digest") week_label = e["label"].get<std::string>();
  }
  EXPECT_TRUE(week_label.starts_with("Weekly ")) << week_label;
  const json& week = seen["led"]["tray_weekly_digest"];
  EXPECT_EQ(week["page"], "#/activity") << week.dump();
  EXPECT_NE(week["summary"].get<std::string>().find("KELVO is protecting"), std::string::npos) << week.dump();
  EXPECT_EQ(week["focus"], "week-report-close");

  const json& led = seen["led"];
  for (const auto& [id, what] : led.items()) {
    EXPECT_FALSE(what.contains("unchecked")) << id << ": an entry this test does not follow";
    EXPECT_FALSE(what.contains("disabled")) << id << ": disabled with a recorded file";
    EXPECT_EQ(what.value("chosen", false), true) << id;
  }
  const struct {
    const char* id;
    const char* page;
    const char* focus;  // the control brought into focus; empty: none asked
  } cases[] = {
      {"tray_recent_0", "#/safety", ""},
      {"tray_action_manual_backup", "#/safety", "history-checkpoint-now"},
      {"tray_action_restore", "#/safety", "version-restore"},
      {"tray_recent_more", "#/safety", ""},
      {"tray_nav_safety", "#/safety", ""},
      {"tray_nav_settings", "#/settings", ""},
      {"tray_check_update", "#/settings", ""},
      {"tray_drive_add", "#/drives", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(led.contains(c.id)) << led.dump(2);
    EXPECT_EQ(led[c.id]["page"], c.page);
    if (*c.focus) {
      EXPECT_EQ(led[c.id]["focus"], c.focus);
    }
  }
  for (const char* on_file : {"tray_recent_0", "tray_action_manual_backup", "tray_action_restore"}) {
    EXPECT_EQ(led[on_file]["file"], "poster.png") << on_file;
  }
  EXPECT_EQ(led["tray_drive_add"]["drives"], json::parse(R"(["Client Work", "Posters"])"));
  // No feed is configured here: the check's outcome is said on the Settings page.
  EXPECT_EQ(led["tray_check_update"]["outcome"], "Could not fetch a valid release JSON from the remote");
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["open", true]])"));
  bool revealed = false;
  for (const auto& [id, what] : led.items()) {
    if (!id.starts_with("tray_reveal_drive_")) continue;
    revealed = true;
    ASSERT_EQ(what["opener"].size(), 1u) << what.dump();
    EXPECT_NE(what["opener"][0].get<std::string>().find("Posters"), std::string::npos) << what.dump();
  }
  EXPECT_TRUE(revealed) << "the protected folder's entry";
}

}  // namespace
}  // namespace kelvo
