// The History page's AI parts in the real webview against the stand-in hub, signed in
// with a cloud history token only: a version summarised with AI shows the summary in
// its facts and keeps it in its history; a search written in everyday language is read
// into words and dates, shown for editing, and finds the version. A driver script per
// scenario (tests/ui/history_ai_summary_driver.js, history_search_everyday_driver.js)
// works the page as a user would; the hub's requests are read here.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/secret_service_backend.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "ui/cloud_page_services.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kHistoryAiMode = "history-ai";

std::string ai_page_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The stand-in as hub, the cloud token in this child's keyring, `driver` run in English
// on the folder "Posters"; the AI request bodies and the stand-in's problems reported.
int ai_page(const ScenarioContext& context, json& seen, const std::string& driver, json given,
            const std::function<void(testing::CloudStandIn&)>& prepare = {}) {
  auto stand_in = testing::cloud_page_services(context, seen);
  if (!stand_in) return 3;
  if (prepare) prepare(*stand_in);
  SecretServiceBackend keyring;
  if (!cloud_history_token_set(keyring, stand_in->token()).ok()) {
    seen["error"] = "the token could not be stored";
    return 3;
  }
  const fs::path folder = context.dir / "Posters";
  fs::create_directories(folder);
  given["folder"] = folder.string();
  given["fileName"] = "poster.png";
  testing::PageRun page{.driver = driver, .locale = "en", .given = given};
  const int code = testing::run_page(context, seen, page);
  json bodies = json::array();
  for (const auto& r : stand_in->requests()) {
    if (r.path.rfind("/api/desktop/ai/", 0) == 0) bodies.push_back({{"path", r.path}, {"body", json::parse(r.body)}});
  }
  seen["aiRequests"] = bodies;
  seen["problems"] = stand_in->problems();
  (void)cloud_history_token_delete(keyring);
  return code;
}

int ai_summary_scenario(const ScenarioContext& c, json& seen) {
  return ai_page(c, seen, "history_ai_summary_driver.js", json::object());
}

int ai_everyday_scenario(const ScenarioContext& c, json& seen) {
  const std::string today = ai_page_today();
  return ai_page(c, seen, "history_search_everyday_driver.js",
                 {{"sentence", "the poster I saved today"}, {"today", today}},
                 [&](testing::CloudStandIn& stand_in) {
                   stand_in.set_ai_search_answer(json{{"keywords", {"poster", " "}},
                                                      {"dateFrom", today},
                                                      {"dateTo", today},
                                                      {"fileExtension", ".PNG"},
                                                      {"timeFrom", nullptr}}
                                                     .dump());
                 });
}

const testing::ChildMode kHistoryAiChild(kHistoryAiMode, [] {
  static const testing::Scenario scenarios[] = {{"summary", ai_summary_scenario}, {"everyday", ai_everyday_scenario}};
  return testing::run_scenario_child(scenarios);
});

class HistoryAi : public testing::DesktopScenarioTest {
 protected:
  HistoryAi() : DesktopScenarioTest(kHistoryAiMode) {}
};

TEST_F(HistoryAi, ASummaryWrittenWithAiAppearsInTheVersionsFactsAndStaysThere) {
  auto result = run("summary");
  const json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  // Off: why, and where to turn it on; no button.
  EXPECT_EQ(seen["offWhy"], "off");
  EXPECT_EQ(seen["offText"],
            "AI summaries are turned off. You can turn them on in Settings, under “AI version summaries”.");
  EXPECT_EQ(seen["settingsButton"], "Open Settings");
  EXPECT_EQ(seen["offButton"], false);
  EXPECT_EQ(seen["status"], json::parse(R"({"enabled":true,"accountHubConfigured":true,"hubAuthReady":true})"));
  // On: by the keyboard, with progress, then the summary in the facts and in the history.
  EXPECT_EQ(seen["buttonText"], "Summarise with AI");
  EXPECT_EQ(seen["buttonFocused"], true);
  EXPECT_EQ(seen["progress"], json::array({"The AI is summarising this version…"}));
  EXPECT_EQ(seen["factLabel"], "AI summary");
  EXPECT_EQ(seen["fact"], "The title layer was renamed.");
  EXPECT_EQ(seen["result"], "The summary was kept with this version.");
  EXPECT_EQ(seen["againText"], "Summarise again with AI");
  EXPECT_EQ(seen["focusAfter"], "version-ai-summarise");
  EXPECT_EQ(seen["stored"], "The title layer was renamed.");
  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["overflows"], false);
  EXPECT_EQ(seen["koLabel"], "AI 요약");
  EXPECT_EQ(seen["koFact"], "The title layer was renamed.");
  EXPECT_EQ(seen["koButton"], "AI로 다시 요약하기");
  // One request, in English, with what the version says of itself and no file name.
  ASSERT_EQ(seen["aiRequests"].size(), 1u) << seen["aiRequests"].dump(2);
  const json& sent = seen["aiRequests"][0];
  EXPECT_EQ(sent["path"], "/api/desktop/ai/version-summary");
  EXPECT_EQ(sent["body"]["locale"], "en");
  EXPECT_EQ(sent["body"]["fileExtension"], ".png");
  EXPECT_EQ(sent["body"].dump().find("poster.png"), std::string::npos) << sent.dump();
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

TEST_F(HistoryAi, AnEverydayLanguageSearchFillsTheWordsAndDatesAndFindsTheVersion) {
  auto result = run("everyday");
  const json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  const std::string today = seen.value("today", "");
  ASSERT_FALSE(today.empty());
  EXPECT_EQ(seen["optionLabel"], "Everyday language");
  EXPECT_EQ(seen["optionFocused"], true);
  // What the AI read, for editing, before anything was searched.
  EXPECT_EQ(seen["read"], json({{"words", "poster"}, {"from", today}, {"to", today}, {"extension", "png"}}));
  EXPECT_EQ(seen["focusOnWords"], "everyday-words");
  EXPECT_EQ(seen["resultsBeforeRun"], 0);
  EXPECT_EQ(seen["editedFindsNone"], true);
  EXPECT_EQ(seen["found"], json::array({"poster.png"}));
  EXPECT_EQ(seen["opened"], seen["made"]["poster.png"]);
  EXPECT_EQ(seen["englishHangul"], json::array());
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["overflows"], false);
  EXPECT_EQ(seen["offWhy"], "off");
  EXPECT_EQ(seen["offText"], "AI summaries are turned off, so everyday language cannot be searched. You can turn them on "
                             "in Settings, under “AI version summaries”.");
  EXPECT_EQ(seen["offSettings"], "Open Settings");
  // One reading: the sentence as typed, in English, with today's date.
  ASSERT_EQ(seen["aiRequests"].size(), 1u) << seen["aiRequests"].dump(2);
  const json& sent = seen["aiRequests"][0];
  EXPECT_EQ(sent["path"], "/api/desktop/ai/search-intent");
  EXPECT_EQ(sent["body"], json({{"locale", "en"}, {"query", "the poster I saved today"}, {"todayIso", today}}));
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
