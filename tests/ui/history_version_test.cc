// The History page's selected version in the real webview, served by the whole desktop
// program with its own commands and data folder: restoring, marks that outlive a
// restart, deletions the history refuses. A driver script per scenario
// (tests/ui/history_version_*_driver.js) works the panel as a user would and reports
// what it saw; the files it leaves are read here.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/desktop_run.h"
#include "shell/desktop/desktop_app.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kVersionPanelMode = "history-version-panel";
const fs::path kVersionPanelData = "data/app.kelvo.desktop/KELVO";
constexpr const char* kPosterName = "poster.bin";

// The file's two contents, in the order they are saved: every byte value, and text.
std::string poster_content(int step) {
  if (step == 0) {
    std::string all;
    for (int round = 0; round < 4; ++round)
      for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    return all + "\r\n\x00 end"s;
  }
  return "the second state of the poster\n";
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs the program with `driver` (English) on the scenario's folder "Posters"; the
// driver saves the file's contents through "e2e_save".
int run_version_page(const ScenarioContext& context, json& seen, const std::string& driver, json given = json::object()) {
  testing::put(context.dir / kVersionPanelData / "Metadata/app_preferences.json",
               json{{"setupCompleted", true}, {"uiLocale", "en"}}.dump());
  const fs::path folder = context.dir / "Posters";
  fs::create_directories(folder);
  given["folder"] = folder.string();
  given["fileName"] = kPosterName;

  std::ifstream in(testing::source_dir() / "tests/ui" / driver);
  DesktopTestHooks hooks;
  hooks.asset_override_dir =
      testing::interface_with_driver(context.dir, driver, std::string((std::istreambuf_iterator<char>(in)), {}));
  hooks.intercept = [&seen, given, folder](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name == "e2e_given") {
      call.respond(true, given.dump());
      return true;
    }
    if (call.name == "e2e_save") {
      testing::put(folder / kPosterName, poster_content(testing::args_of(call).value("step", 0)));
      call.respond(true, "null");
      return true;
    }
    // The files in the folder (the program's own hidden folder aside), with their sizes.
    if (call.name == "e2e_files") {
      json files = json::object();
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files[entry.path().filename().string()] = entry.file_size();
      }
      call.respond(true, files.dump());
      return true;
    }
    if (call.name != "e2e_report") return false;
    seen = testing::args_of(call)["seen"];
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

const testing::ChildMode kVersionPanelChild(kVersionPanelMode, [] {
  static const testing::Scenario scenarios[] = {
      {"restore", [](const ScenarioContext& c, json& seen) { return run_version_page(c, seen, "history_version_restore_driver.js"); }},
      {"marks", [](const ScenarioContext& c, json& seen) { return run_version_page(c, seen, "history_version_marks_driver.js"); }},
      {"marks-again", [](const ScenarioContext& c, json& seen) {
         return run_version_page(c, seen, "history_version_marks_driver.js", {{"again", true}});
       }},
      {"refusal", [](const ScenarioContext& c, json& seen) { return run_version_page(c, seen, "history_version_refusal_driver.js"); }},
  };
  return testing::run_scenario_child(scenarios);
});

class HistoryVersionPanel : public testing::DesktopScenarioTest {
 protected:
  HistoryVersionPanel() : DesktopScenarioTest(kVersionPanelMode) {}

  // What the driver reported, after checking that it reached its end.
  json reported(const std::string& scenario) {
    auto result = run(scenario);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(result.seen.is_object() && !result.seen.contains("error")) << result.seen.dump(2) << result.output;
    return result.seen.is_object() ? result.seen : json::object();
  }
  fs::path posters() const { return dir_ / "Posters"; }
};

TEST_F(HistoryVersionPanel, RestoresAsANewFileByteForByteAndSaysWhichBackupAnOverwriteMade) {
  const json seen = reported("restore");
  ASSERT_TRUE(seen.contains("copyName")) << seen.dump(2);

  // The confirmation says what each way does, before anything happens.
  EXPECT_EQ(seen["defaultMode"], "new_file");
  EXPECT_NE(seen["explainNew"].get<std::string>().find("“poster.bin” itself is not changed"), std::string::npos)
      << seen["explainNew"];
  EXPECT_NE(seen["explainNew"].get<std::string>().find("“poster (Recovered …).bin”"), std::string::npos)
      << seen["explainNew"];
  EXPECT_NE(seen["explainOverwrite"].get<std::string>().find("first keeps the current “poster.bin” as a new version"),
            std::string::npos) << seen["explainOverwrite"];
  // Escape closes it, the focus goes back to the button, and nothing was written.
  EXPECT_EQ(seen["closedOnEscape"], true);
  EXPECT_EQ(seen["focusAfterEscape"], "version-restore");
  EXPECT_EQ(seen["filesBefore"], json({{kPosterName, poster_content(1).size()}}));

  // As a new file: the copy holds the older version, byte for byte; the file is as it was.
  const std::string copy = seen["copyName"];
  EXPECT_TRUE(copy.starts_with("poster (Recovered ") && copy.ends_with(").bin")) << copy;
  EXPECT_EQ(seen["filesAfterNew"].size(), 2u) << seen["filesAfterNew"];
  EXPECT_EQ(seen["newResult"].get<std::string>().find("Made “" + copy + "”. “poster.bin” was not changed."), 0u)
      << seen["newResult"];

  // Over the file: the file holds the older version now, what it held is the backup
  // the line names, and "Show the kept version" selects it.
  const std::string backup = seen.value("backupVersionId", std::string());
  EXPECT_FALSE(backup.empty()) << seen.dump(2);
  EXPECT_NE(seen["overwriteResult"].get<std::string>().find("What it held before is kept as the new version"),
            std::string::npos) << seen["overwriteResult"];
  EXPECT_EQ(seen["shownAfterBackup"], backup);
  EXPECT_EQ(std::find(seen["versionIds"].begin(), seen["versionIds"].end(), backup), seen["versionIds"].end());

  EXPECT_EQ(read_bytes(posters() / copy), poster_content(0));
  EXPECT_EQ(read_bytes(posters() / kPosterName), poster_content(0));
}

TEST_F(HistoryVersionPanel, APinAndANoteSetOnThePanelOutliveARestart) {
  const json first = reported("marks");
  ASSERT_TRUE(first.contains("after")) << first.dump(2);
  EXPECT_EQ(first["before"]["pinPressed"], "false");
  EXPECT_EQ(first["before"]["note"], "");
  EXPECT_EQ(first["pinStatus"], "Pinned this version.");
  // A pin is not a milestone.
  const json saved = {{"pinPressed", "true"},   {"pinnedBadge", true}, {"note", "First draft for the client"},
                      {"tags", "draft, client"}, {"milestone", false},  {"annotations", {"First draft for the client"}}};
  // Shown at once, and what the other parts read from the context is the saved record.
  EXPECT_EQ(first["after"], saved);
  EXPECT_EQ(first["contextRecord"],
            json({{"pinned", true}, {"note", "First draft for the client"}, {"tags", {"draft", "client"}}}));

  const json again = reported("marks-again");
  EXPECT_EQ(again["versionId"], first["versionId"]);
  EXPECT_EQ(again["before"], saved) << again.dump(2);
}

// On the way to the refusals, the file's two versions show the comparison with the one before.
TEST_F(HistoryVersionPanel, ARefusedDeletionSaysWhyOffersAWayAndDeletesNothing) {
  const json seen = reported("refusal");
  ASSERT_TRUE(seen.contains("versionRefusal")) << seen.dump(2);

  EXPECT_EQ(seen["compared"], json::array({json::array({seen["ids"][0], seen["ids"][1]})}));
  EXPECT_EQ(seen["oldestComparable"], false);

  EXPECT_EQ(seen["fileExplain"],
            "All 2 saved versions of “poster.bin” are removed. The file itself stays where it is. "
            "A deleted history can’t be brought back.");
  EXPECT_EQ(seen["fileRefusal"]["code"], "file_history_delete_protected");
  EXPECT_NE(seen["fileRefusal"]["text"].get<std::string>().find("Nothing was deleted"), std::string::npos);
  EXPECT_EQ(seen["fileRefusal"]["force"], true);
  EXPECT_EQ(seen["fileRefusal"]["confirm"], false);
  EXPECT_EQ(seen["afterFileRefusal"], 2);

  EXPECT_EQ(seen["versionRefusal"]["code"], "version_delete_pinned");
  EXPECT_EQ(seen["versionRefusal"]["text"],
            "This version is pinned, so KELVO keeps it. Unpin it first, or choose “Delete anyway” if you are sure.");
  EXPECT_EQ(seen["versionRefusal"]["force"], true);
  EXPECT_EQ(seen["versionRefusal"]["unpin"], true);
  EXPECT_EQ(seen["afterVersionRefusal"], 2);

  // What it offered works: unpinned and deleted, the other version stays and shows.
  EXPECT_EQ(seen["dialogGone"], true);
  EXPECT_EQ(seen["afterUnpinDelete"], 1);
  EXPECT_EQ(seen["left"], json::array({seen["ids"][1]}));
  EXPECT_EQ(seen["selected"], seen["ids"][1]);
  EXPECT_EQ(seen["deleted"].get<std::string>().find("Deleted the version of "), 0u) << seen["deleted"];
  EXPECT_EQ(read_bytes(posters() / kPosterName), poster_content(1));
}

}  // namespace
}  // namespace kelvo
