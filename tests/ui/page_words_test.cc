// The words of every page and dialog, in the real webview with the whole program, in
// Korean and in English: no id, code, raw value or millisecond count on screen, no
// sentence of the other language, no text one language lacks; and on the way, what a
// restore over the file says it kept, the main line's name, and the archive listing
// what the timeline lists. The driver is tests/ui/page_words_driver.js.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include "base/json.h"

#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWordsMode = "page-words";

// The walk in `locale`, with an opener that starts nothing.
int words_scenario(const testing::ScenarioContext& context, json& seen, const std::string& locale) {
  // The settings read the keyring: a private, unlocked one on this child's own bus.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  const fs::path folder = context.dir / "Posters";
  const fs::path elsewhere = context.dir / "Elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  testing::PageRun page{
      .driver = "page_words_driver.js",
      .locale = locale,
      .picks = {elsewhere},  // where the history would move
      .given = {{"folder", folder.string()},
                {"elsewhere", elsewhere.string()},
                {"locale", locale},
                {"driveName", locale == "en" ? "Posters" : "포스터"}},
      .opener = std::make_shared<desktop::RecordingOpenerBackend>()};
  return testing::run_page(context, seen, page);
}

// The walk opens every page and most dialogs, and restores twice.
constexpr std::chrono::seconds kWordsWalkLimit = testing::kLongestScenarioLimit;

const testing::ChildMode kWordsChild(kWordsMode, [] {
  static const testing::Scenario scenarios[] = {
      {"ko", [](const testing::ScenarioContext& c, json& seen) { return words_scenario(c, seen, "ko"); }, kWordsWalkLimit},
      {"en", [](const testing::ScenarioContext& c, json& seen) { return words_scenario(c, seen, "en"); }, kWordsWalkLimit},
  };
  return testing::run_scenario_child(scenarios);
});

class PageWords : public testing::DesktopScenarioTest {
 protected:
  PageWords() : DesktopScenarioTest(kWordsMode) {}
};

bool contains(const json& text, const std::string& part) {
  return text.is_string() && text.get<std::string>().find(part) != std::string::npos;
}

TEST_F(PageWords, EveryPageAndDialogSpeaksOneLanguageWithoutCodesInBothLanguages) {
  for (const std::string locale : {"ko", "en"}) {
    SCOPED_TRACE(locale);
    // Each language starts from a new user's folders (a web process of the last run may
    // still be writing its cache there: only the user's data must be gone).
    std::error_code still_busy;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path(), still_busy);
    ASSERT_FALSE(fs::exists(dir_ / "data")) << "the last run's data folder is still there";
    const json seen = testing::seen_of(run(locale));
    ASSERT_TRUE(seen.contains("missingTexts")) << seen.dump(2);
    EXPECT_EQ(seen["lang"], locale);
    EXPECT_EQ(seen["missingTexts"], json::array()) << "texts one language lacks";
    EXPECT_EQ(seen["problems"], json::array()) << "words that are not a designer's";
    EXPECT_GE(seen["stops"].size(), 24u) << seen["stops"];
    EXPECT_EQ(seen["stops"].back(), "first-run-welcome") << "the walk reached its end";
    // Signed out, the Team page asks to sign in; the update check says the server
    // cannot be reached.
    EXPECT_EQ(seen["update"]["code"], "update_server_unreachable") << seen["update"];
    if (locale == "en") {
      EXPECT_TRUE(contains(seen["team"], "Sign in to KELVO to see your team")) << seen["team"];
      EXPECT_TRUE(contains(seen["update"]["text"], "The update server cannot be reached")) << seen["update"];
    } else {
      EXPECT_TRUE(contains(seen["team"], "KELVO에 로그인하면 팀을 볼 수 있어요")) << seen["team"];
      EXPECT_TRUE(contains(seen["update"]["text"], "업데이트 서버에 연결할 수 없어요")) << seen["update"];
    }

    // Over the file: the page names the backup by its time, and its link opens that
    // backup, which is not the newest version (the restored content is).
    const json& over = seen["overwrite"];
    const json& backup = seen["backupShown"];
    const std::string backup_time = backup["time"];
    EXPECT_TRUE(contains(over["result"], backup_time)) << over;
    EXPECT_TRUE(contains(over["link"], backup_time)) << over;
    EXPECT_EQ(backup["selected"], over["backupId"]);
    EXPECT_NE(seen["timelineTop"][0]["id"], over["backupId"]);
    EXPECT_EQ(seen["timelineTop"][1]["id"], over["backupId"]);
    if (locale == "en") {
      EXPECT_TRUE(contains(over["result"], "What it held before is kept as the version of " + backup_time)) << over;
      EXPECT_EQ(seen["timelineTop"][0]["label"], "Restored from an earlier version");
      EXPECT_EQ(seen["timelineTop"][1]["label"], "Kept before a restore");
      EXPECT_EQ(backup["reason"], "What the file held just before an earlier version was restored over it.");
      EXPECT_TRUE(contains(seen["restoredShown"]["reason"], "restored over the file")) << seen["restoredShown"];
      EXPECT_TRUE(contains(seen["opened"], "made beside “poster.png” in the same folder")) << seen["opened"];
      EXPECT_EQ(seen["branchBadges"][0], "Main line") << seen["branchBadges"];
    } else {
      EXPECT_TRUE(contains(over["result"], "덮어쓰기 전의 내용은 " + backup_time + " 버전으로 남겨 두었어요")) << over;
      EXPECT_EQ(seen["timelineTop"][0]["label"], "이전 버전으로 복원");
      EXPECT_EQ(seen["timelineTop"][1]["label"], "복원 전에 남긴 내용");
      EXPECT_TRUE(contains(seen["opened"], "‘poster.png’ 옆, 같은 폴더에")) << seen["opened"];
      EXPECT_EQ(seen["branchBadges"][0], "기본 흐름") << seen["branchBadges"];
    }
    // The restored content names no id in its sentences; the support line keeps them.
    EXPECT_FALSE(contains(seen["restoredShown"]["reason"], "ev_")) << seen["restoredShown"];
    EXPECT_TRUE(seen["restoredShown"]["detail"].is_null()) << seen["restoredShown"];
    EXPECT_TRUE(contains(seen["restoredShown"]["support"], "ev_")) << seen["restoredShown"];

    // The archive lists the versions the timeline lists, and a click opens the one clicked.
    const json& archive = seen["archive"];
    EXPECT_EQ(archive["ids"], archive["timeline"]) << archive;
    EXPECT_EQ(archive["opened"], archive["clicked"]) << archive;
    EXPECT_EQ(archive["selected"], archive["clicked"]) << archive;
  }
}

}  // namespace
}  // namespace kelvo
