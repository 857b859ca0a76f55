// A file's branches and its replay video on the History page, in the real webview with
// the whole program, its own commands and data folder. The save dialog and the file
// manager are test doubles; the driver (tests/ui/history_branches_driver.js) clicks
// through as a user would and reports what it saw.
#include <fstream>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/desktop_run.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kBranchesMode = "history-branches-page";
const fs::path kBranchesKelvoData = "data/app.kelvo.desktop/KELVO";

// The poster as the user saves it the `n`-th time: the same size, another picture.
std::string poster_png(int n) {
  return testing::make_test_png(96, 64, [n](uint32_t x, uint32_t y) -> std::array<uint8_t, 3> {
    return {uint8_t(x * 2 + n * 60), uint8_t(y * 3 + n * 25), uint8_t(40 * n)};
  });
}

int branches_scenario(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "Posters";
  const fs::path poster = work / "poster.png";
  testing::put(poster, poster_png(1));
  const fs::path video = context.dir / "Videos" / "poster replay.mp4";
  fs::create_directories(video.parent_path());
  testing::put(context.dir / kBranchesKelvoData / "Metadata/app_preferences.json",
               json{{"setupCompleted", true}, {"uiLocale", "en"}}.dump());

  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  // The save dialog's answer lacks the extension, as a user may type it.
  dialogs->answer_save(video.parent_path() / "poster replay");
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  const json given = {{"folder", work.string()}, {"file", "poster.png"}};

  DesktopTestHooks hooks;
  hooks.services.dialogs = dialogs;
  hooks.services.opener = opener;
  std::ifstream driver(testing::source_dir() / "tests/ui/history_branches_driver.js");
  hooks.asset_override_dir = testing::interface_with_driver(
      context.dir, "history_branches_driver.js", std::string((std::istreambuf_iterator<char>(driver)), {}));
  hooks.intercept = [&, dialogs, opener](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name == "e2e_given") {
      call.respond(true, given.dump());
      return true;
    }
    // The user saves the poster again, as the `n`-th picture.
    if (call.name == "e2e_save_poster") {
      testing::put(poster, poster_png(testing::args_of(call).value("n", 1)));
      call.respond(true, "null");
      return true;
    }
    if (call.name != "e2e_report") return false;
    seen = testing::args_of(call)["seen"];
    json requests = json::array();
    for (const auto& r : dialogs->requests()) requests.push_back({r.kind, r.save.default_path.string()});
    seen["dialogRequests"] = requests;
    seen["openerCalls"] = opener->calls();
    call.respond(true, "null");
    app.exit(0);
    return true;
  };

  std::vector<std::string> args = {context.argv[0]};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run(static_cast<int>(args.size()), argv.data(), &hooks);
}

const testing::ChildMode kBranchesChildMode(kBranchesMode, [] {
  static const testing::Scenario scenarios[] = {{"branches", branches_scenario, std::chrono::seconds(120)}};
  return testing::run_scenario_child(scenarios);
});

class HistoryBranchesPage : public testing::DesktopScenarioTest {
 protected:
  HistoryBranchesPage() : DesktopScenarioTest(kBranchesMode) {}
};

TEST_F(HistoryBranchesPage, BranchFromAnOlderVersionSwitchRenameMergeDeleteThenAReplayVideo) {
  auto result = run("branches");
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const json& seen = result.seen;
  ASSERT_TRUE(seen.is_object()) << result.output;
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;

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

  // The replay video: saved where the dialog said, with its extension, after the phases
  // in order; the file manager is asked to show it.
  const fs::path video = result.dir / "Videos" / "poster replay.mp4";
  ASSERT_TRUE(fs::exists(video)) << seen.dump(2);
  EXPECT_GT(fs::file_size(video), 1000u);
  std::ifstream in(video, std::ios::binary);
  std::string head(12, '\0');
  in.read(head.data(), 12);
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  EXPECT_EQ(seen["replay"]["done"], "The video is ready: poster replay.mp4");
  EXPECT_EQ(seen["replay"]["phases"], json::parse(R"(["materialize", "frames", "encode"])"));
  EXPECT_EQ(seen["dialogRequests"], json::array({json::array({"save", "poster replay.mp4"})}));
  std::string uri = "file://" + video.string();
  uri.replace(uri.find(' '), 1, "%20");
  EXPECT_EQ(seen["openerCalls"], json::array({"show " + uri}));
}

}  // namespace
}  // namespace kelvo
