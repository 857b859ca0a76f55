// A file's branches and its replay video on the History page, in the real webview with
// the whole program, its own commands and data folder. The save dialog and the file
// manager are test doubles; the driver (tests/ui/history_branches_driver.js) clicks
// through as a user would and reports what it saw.
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBranchesMode = "history-branches-page";

int branches_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "Posters";
  fs::create_directories(work);
  fs::create_directories(context.dir / "Videos");
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page;
  page.driver = "history_branches_driver.js";
  page.given = {{"folder", work.string()}, {"file", "poster.png"}};
  // The save dialog's answer lacks the extension, as a user may type it.
  page.saves = {context.dir / "Videos" / "poster replay"};
  page.opener = opener;
  // What the file manager was asked to show.
  page.hook = [opener](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_opener_calls") return false;
    call.respond(true, json(opener->calls()).dump());
    return true;
  };
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kBranchesChildMode(kBranchesMode, [] {
  static const testing::Scenario scenarios[] = {{"branches", branches_scenario, testing::kLongestScenarioLimit}};
  return testing::run_scenario_child(scenarios);
});

class HistoryBranchesPage : public testing::DesktopScenarioTest {
 protected:
  HistoryBranchesPage() : DesktopScenarioTest(kBranchesMode) {}
};

TEST_F(HistoryBranchesPage, BranchFromAnOlderVersionSwitchRenameMergeDeleteThenAReplayVideo) {
  auto result = run("branches");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("replay")) << seen.dump(2);

  // One line of three versions at first, the main one, the one worked on.
  EXPECT_EQ(seen["before"]["titles"], json::parse(R"(["Main line"])"));
  EXPECT_EQ(seen["before"]["counts"], json::parse(R"(["3 versions"])"));
  EXPECT_EQ(seen["before"]["current"], json::parse(R"(["main"])"));

  // Created from the oldest version without switching: the main line stays current.
  EXPECT_EQ(seen["created"]["titles"], json::parse(R"(["Main line", "Night version"])"));
  EXPECT_EQ(seen["created"]["current"], json::parse(R"(["main"])"));
  EXPECT_EQ(seen["created"]["result"], "Branch “Night version” created.");
  EXPECT_EQ(seen["created"]["base"], seen["oldestId"]);

  // Switched to it, a save goes on it and the list of versions shows it there.
  EXPECT_EQ(seen["switched"]["result"],
            "Switched to “Night version”. Your file itself does not change; your next saves go on this branch.");
  EXPECT_EQ(seen["onBranch"]["current"], json::array({seen["branchId"]}));
  EXPECT_EQ(seen["onBranch"]["newestBranch"], seen["branchId"]);
  EXPECT_EQ(seen["onBranch"]["timelineBadge"], "Branch Night version");
  EXPECT_EQ(seen["onBranch"]["counts"], json::parse(R"(["3 versions", "1 version"])"));

  // Renamed with a note, both kept by the core.
  EXPECT_EQ(seen["renamed"]["titles"], json::parse(R"(["Main line", "Night poster"])"));
  EXPECT_EQ(seen["renamed"]["stored"], json::parse(R"({"title": "Night poster", "note": "darker sky"})"));

  // The main line cannot be deleted, in words; back on it, the branch goes and its
  // version stays, back on the main line.
  EXPECT_EQ(seen["mainDelete"], "The main line can’t be deleted: it is where your file’s history begins. "
                                "Other branches can be deleted.");
  EXPECT_EQ(seen["back"]["current"], json::parse(R"(["main"])"));
  // Merged: what happens is said first; a merge version on the main line brings in the
  // branch's latest version.
  EXPECT_EQ(seen["mergeExplain"],
            "Merge “Night poster” into “Main line”, the branch you are working on? KELVO saves your file as it is "
            "now as a new version on “Main line” and records that it brings in the latest version of “Night "
            "poster”. Your file’s content does not change, and “Night poster” stays as it is.");
  EXPECT_EQ(seen["merged"]["result"], "Merged “Night poster” into “Main line”: one new version was saved.");
  EXPECT_EQ(seen["merged"]["branchId"], "main");
  EXPECT_EQ(seen["merged"]["commitKind"], "merge");
  EXPECT_EQ(seen["merged"]["bringsInBranchHead"], true) << seen["merged"].dump();
  // In English words, where the core keeps a Korean sentence naming the branches.
  EXPECT_EQ(seen["merged"]["label"], "Branches merged");
  EXPECT_EQ(seen["merged"]["detail"], "Brings the newest version of another branch into this one.");
  EXPECT_EQ(seen["deleteExplain"], "Delete the branch “Night poster”? Only the branch goes: its versions are kept "
                                   "and move to the line it started from.");
  EXPECT_EQ(seen["deleted"]["titles"], json::parse(R"(["Main line"])"));
  EXPECT_EQ(seen["deleted"]["versions"], 5);
  EXPECT_EQ(seen["deleted"]["branchesOfVersions"], json::parse(R"(["main"])"));
  // A branch gone behind the page's back fails in a sentence, and the list follows.
  EXPECT_EQ(seen["stale"]["code"], "branch_not_found");
  EXPECT_EQ(seen["stale"]["text"], "Could not switch branches This branch can’t be found. It may have been "
                                   "deleted, or it has no versions yet.");
  EXPECT_EQ(seen["stale"]["titles"], json::parse(R"(["Main line"])"));
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["korean"]["title"], "기본 흐름");
  EXPECT_EQ(seen["korean"]["explain"], "작업 흐름은 예전 버전에서 갈라져 나온 또 하나의 버전 줄이에요. 지금까지 해 온 작업을 "
                                       "건드리지 않고 다른 방향을 시도해 볼 수 있어요.");
  // Escape leaves a confirmation for the button that opened it.
  EXPECT_EQ(seen["escape"], json::parse(R"({"closed": true, "focusBack": true})"));

  // The replay video: saved where the dialog said, with its extension, after the phases
  // in order; the file manager is asked to show it.
  const fs::path video = result.dir / "Videos" / "poster replay.mp4";
  ASSERT_TRUE(fs::exists(video)) << seen.dump(2);
  EXPECT_GT(fs::file_size(video), 1000u);
  std::ifstream in(video, std::ios::binary);
  std::string head(12, '\0');
  in.read(head.data(), 12);
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  // The page says where the video is: its name and its folder.
  EXPECT_EQ(seen["replay"]["done"],
            "Saved the video “poster replay.mp4” in the folder “" + (result.dir / "Videos").string() + "”.");
  EXPECT_EQ(seen["replay"]["phases"], json::parse(R"(["materialize", "frames", "encode"])"));
  // Every text the replay panel showed on the way is a sentence: no raw value in it.
  ASSERT_TRUE(seen["replay"]["panelTexts"].is_array()) << seen.dump(2);
  EXPECT_FALSE(seen["replay"]["panelTexts"].empty());
  for (const auto& text : seen["replay"]["panelTexts"]) {
    for (const char* raw : {"null", "undefined", "NaN", "[object", "{\""})
      EXPECT_EQ(text.get<std::string>().find(raw), std::string::npos) << raw << " in " << text;
  }
  EXPECT_EQ(seen["replay"]["buttonTip"], "Makes an MP4 video that shows the versions one after another");
  EXPECT_EQ(seen["dialogRequests"], json::parse(R"([["save", false]])"));
  std::string uri = "file://" + video.string();
  uri.replace(uri.find(' '), 1, "%20");
  EXPECT_EQ(seen["openerCalls"], json::array({"show " + uri}));
}

}  // namespace
}  // namespace kelvo
