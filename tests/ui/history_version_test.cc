// The History page's selected version in the real webview, served by the whole desktop
// program with its own commands and data folder: restoring, marks that outlive a
// restart, deletions the history refuses. A driver script per scenario
// (tests/ui/history_version_*_driver.js) works the panel as a user would and reports
// what it saw; the files it leaves are read here.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "previews/png_codec.h"
#include "support/cloud_stand_in.h"
#include "support/secret_service_session.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/page_scenario.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kVersionPanelMode = "history-version-panel";
constexpr const char* kPosterName = "poster.png";

// Runs the program with `driver` (English) on the scenario's folder "Posters".
int run_version_page(const ScenarioContext& context, json& seen, const std::string& driver, json given = json::object()) {
  const fs::path folder = context.dir / "Posters";
  fs::create_directories(folder);
  given["folder"] = folder.string();
  given["fileName"] = kPosterName;
  testing::PageRun page{.driver = driver, .locale = given.contains("again") ? "" : "en", .given = given};
  return testing::run_page(context, seen, page);
}

int restore_scenario(const ScenarioContext& c, json& seen) {
  return run_version_page(c, seen, "history_version_restore_driver.js");
}
int marks_scenario(const ScenarioContext& c, json& seen) {
  return run_version_page(c, seen, "history_version_marks_driver.js");
}
int marks_after_restart_scenario(const ScenarioContext& c, json& seen) {
  return run_version_page(c, seen, "history_version_marks_driver.js", {{"again", true}});
}
int refusal_scenario(const ScenarioContext& c, json& seen) {
  return run_version_page(c, seen, "history_version_refusal_driver.js");
}
int checkpoint_scenario(const ScenarioContext& c, json& seen) {
  return run_version_page(c, seen, "history_version_checkpoint_driver.js");
}
// Signed in to a stand-in service whose storage is full: every upload is refused.
int cloud_failed_scenario(const ScenarioContext& c, json& seen) {
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  testing::CloudStandIn stand_in(c.dir / "cloud-storage");
  if (!stand_in.start()) {
    seen["error"] = "the stand-in did not start";
    return 3;
  }
  stand_in.set_quota(16);
  ::setenv("KELVO_CLOUD_HISTORY_BASE_URL", stand_in.origin().c_str(), 1);
  ::setenv("KELVO_ACCOUNT_HUB_URL", stand_in.origin().c_str(), 1);
  const int code = run_version_page(c, seen, "history_version_cloud_driver.js", {{"token", stand_in.token()}});
  seen["problems"] = stand_in.problems();
  seen["completed"] = 0;
  for (const auto& [id, v] : stand_in.versions()) seen["completed"] = seen["completed"].get<int>() + (v.complete ? 1 : 0);
  return code;
}
// With an opener that starts nothing and writes down what it was asked to open.
int open_scenario(const ScenarioContext& c, json& seen) {
  const fs::path folder = c.dir / "Posters";
  fs::create_directories(folder);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page{.driver = "history_version_open_driver.js",
                        .given = {{"folder", folder.string()}, {"fileName", kPosterName}},
                        .opener = opener};
  const int code = testing::run_page(c, seen, page);
  seen["openerCalls"] = opener->calls();
  return code;
}

// As "open", with the older version's content hash taken out of its history document
// by the driver, as a repair that found it nowhere leaves it.
int open_unverified_scenario(const ScenarioContext& c, json& seen) {
  const fs::path folder = c.dir / "Posters";
  fs::create_directories(folder);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page{.driver = "history_version_open_unverified_driver.js",
                        .given = {{"folder", folder.string()},
                                  {"fileName", kPosterName},
                                  {"dataDir", (c.dir / testing::kPageDataDir).string()}},
                        .opener = opener};
  const int code = testing::run_page(c, seen, page);
  seen["openerCalls"] = opener->calls();
  return code;
}

const testing::ChildMode kVersionPanelChild(kVersionPanelMode, [] {
  static const testing::Scenario scenarios[] = {{"restore", restore_scenario},
                                                {"marks", marks_scenario},
                                                {"marks-after-restart", marks_after_restart_scenario},
                                                {"refusal", refusal_scenario},
                                                {"open", open_scenario},
                                                {"open-unverified", open_unverified_scenario},
                                                {"checkpoint", checkpoint_scenario},
                                                {"cloud-failed", cloud_failed_scenario}};
  return testing::run_scenario_child(scenarios);
});

// The colour of the first pixel of the PNG at `path` ("#rrggbb"), or "" when it is none.
std::string first_pixel(const fs::path& path) {
  const auto picture = previews::decode_png_rgba(testing::slurp(path));
  if (!picture || picture->pixels.size() < 3) return "";
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", picture->pixels[0], picture->pixels[1], picture->pixels[2]);
  return text;
}

// The files of the folder by name, the program's own hidden folder left out.
json user_files(const json& files) {
  json out = json::object();
  for (const auto& [name, size] : files.items()) {
    if (!name.starts_with(".kelvo")) out[name] = size;
  }
  return out;
}

class HistoryVersionPanel : public testing::DesktopScenarioTest {
 protected:
  HistoryVersionPanel() : DesktopScenarioTest(kVersionPanelMode) {}
  fs::path posters() const { return dir_ / "Posters"; }
};

TEST_F(HistoryVersionPanel, RestoresAsANewFileByteForByteAndSaysWhichBackupAnOverwriteMade) {
  const json seen = testing::seen_of(run("restore"));
  ASSERT_TRUE(seen.contains("copyName") && seen.contains("contents")) << seen.dump(2);
  const std::string older = testing::page_base64_decode(seen["contents"][0].get<std::string>()).value_or("");
  const std::string newer = testing::page_base64_decode(seen["contents"][1].get<std::string>()).value_or("");
  ASSERT_NE(older, newer);
  EXPECT_EQ(seen["picture"], "ready");

  // The confirmation says what each way does, before anything happens.
  EXPECT_EQ(seen["defaultMode"], "new_file");
  const std::string explain_new = seen["explainNew"];
  EXPECT_NE(explain_new.find("named like “poster (Recovered …).png”. “poster.png” itself is not changed."),
            std::string::npos) << explain_new;
  const std::string explain_overwrite = seen["explainOverwrite"];
  EXPECT_NE(explain_overwrite.find("first keeps the current “poster.png” as a new version, so nothing is lost"),
            std::string::npos) << explain_overwrite;
  // Escape closes it, the focus goes back to the button, and nothing was written.
  EXPECT_EQ(seen["closedOnEscape"], true);
  EXPECT_EQ(seen["focusAfterEscape"], "version-restore");
  EXPECT_EQ(user_files(seen["filesBefore"]), json({{kPosterName, newer.size()}}));

  // The focus starts on the way chosen, and Enter there restores.
  EXPECT_EQ(seen["focusInDialog"], "restore-mode-new");
  // As a new file: the copy holds the older version byte for byte; the file stays.
  const std::string copy = seen["copyName"];
  EXPECT_TRUE(copy.starts_with("poster (Recovered ") && copy.ends_with(").png")) << copy;
  EXPECT_EQ(user_files(seen["filesAfterNew"]), json({{kPosterName, newer.size()}, {copy, older.size()}}));
  EXPECT_EQ(seen["newResult"].get<std::string>().find("Made “" + copy + "”. “poster.png” was not changed."), 0u)
      << seen["newResult"];
  EXPECT_EQ(testing::slurp(posters() / copy), older);

  // Over the file: it holds the older version now; what it held is the backup the line
  // names (a new version), and "Show the kept version" selects it.
  EXPECT_EQ(testing::slurp(posters() / kPosterName), older);
  const std::string backup = seen.value("backupVersionId", std::string());
  EXPECT_FALSE(backup.empty()) << seen.dump(2);
  EXPECT_EQ(std::find(seen["versionIds"].begin(), seen["versionIds"].end(), backup), seen["versionIds"].end());
  // The sentence names the backup by its time, and its link, named the same, shows that
  // backup: not the newest version, which is the restored content.
  const std::string backup_time = seen.value("backupTime", std::string("?"));
  EXPECT_NE(seen["overwriteResult"].get<std::string>().find("What it held before is kept as the version of " +
                                                              backup_time + "."),
            std::string::npos) << seen["overwriteResult"];
  EXPECT_EQ(seen["backupLink"], "Show the version of " + backup_time);
  EXPECT_EQ(seen["shownAfterBackup"], backup);
  EXPECT_NE(seen["newest"], backup);
  EXPECT_EQ(seen["backupReason"], "What the file held just before an earlier version was restored over it.");
  // The recent list names the file's newest save as the timeline does: a checkpoint
  // before, the restored content after the overwrite.
  EXPECT_EQ(seen["recentBefore"], "Checkpoint you made");
  EXPECT_EQ(seen["recentAfterOverwrite"], "Restored from an earlier version");
  // A picture of the column after the restore, kept as an artefact.
  EXPECT_GT(seen["shot"].value("colours", 0), 20) << seen["shot"];
}

TEST_F(HistoryVersionPanel, APinAndANoteSetOnThePanelOutliveARestart) {
  const auto runs = run_in_turn({"marks", "marks-after-restart"});
  ASSERT_EQ(runs.size(), 2u) << runs.back().output;
  const json first = testing::seen_of(runs[0]);
  ASSERT_TRUE(first.contains("after")) << first.dump(2);
  EXPECT_EQ(first["versionCount"], 2);
  EXPECT_EQ(first["missingTexts"], json::array());
  EXPECT_EQ(first["before"]["pinPressed"], "false");
  EXPECT_EQ(first["before"]["note"], "");
  EXPECT_EQ(first["pinStatus"], "Pinned this version.");
  EXPECT_EQ(first["focusAfterPin"], "version-pin");
  // A pin is not a milestone.
  const json saved = {{"pinPressed", "true"},   {"pinnedBadge", true}, {"note", "First draft for the client"},
                      {"tags", "draft, client"}, {"milestone", false},  {"annotations", {"First draft for the client"}}};
  // Shown at once, and what the other parts read from the context is the saved record.
  EXPECT_EQ(first["after"], saved);
  EXPECT_EQ(first["afterAdd"]["annotations"], json({"Call the client on Monday", "First draft for the client"}))
      << first["afterAdd"];
  EXPECT_EQ(first["addStatus"], "Added the note.");
  EXPECT_EQ(first["afterDelete"], saved);
  EXPECT_EQ(first["contextRecord"],
            json({{"pinned", true}, {"note", "First draft for the client"}, {"tags", {"draft", "client"}}}));

  // After the restart: the same two versions, the older one still pinned and noted.
  const json again = testing::seen_of(runs[1]);
  EXPECT_EQ(again["versionId"], first["versionId"]);
  EXPECT_EQ(again["versionCount"], 2);
  EXPECT_EQ(again["before"], saved) << again.dump(2);
}

// On the way to the refusals, the file's two versions show the comparison with the one before.
TEST_F(HistoryVersionPanel, ARefusedDeletionSaysWhyOffersAWayAndDeletesNothing) {
  const json seen = testing::seen_of(run("refusal"));
  ASSERT_TRUE(seen.contains("versionRefusal")) << seen.dump(2);

  EXPECT_EQ(seen["compared"], json::array({json::array({seen["ids"][0], seen["ids"][1]})}));
  EXPECT_EQ(seen["oldestComparable"], false);

  EXPECT_EQ(seen["fileExplain"],
            "All 2 saved versions of “poster.png” are removed. The file itself stays where it is. "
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
}

// A version whose content hash was lost is opened, and the line says its content could
// not be checked: never the plain "opened" line alone.
TEST_F(HistoryVersionPanel, AVersionWhoseHashWasLostOpensSayingItsContentCouldNotBeChecked) {
  const json seen = testing::seen_of(run("open-unverified"));
  ASSERT_TRUE(seen.contains("openerCalls")) << seen.dump(2);
  const fs::path copy = posters() / "poster_kelvo_new.png";
  EXPECT_EQ(seen["openerCalls"], json::array({"uri file://" + copy.string()})) << seen.dump(2);
  EXPECT_EQ(first_pixel(copy), "#d02020");
  EXPECT_TRUE(seen["hashBeforeOpen"].is_null()) << seen.dump(2);
  EXPECT_EQ(seen["resultId"], "version-open-result") << seen.dump(2);
  EXPECT_EQ(seen["unverified"], "true") << seen.dump(2);
  EXPECT_EQ(seen["result"],
            "Opened “poster_kelvo_new.png”, a copy of this version made beside “poster.png” in the same folder, in its "
            "application. Your file is as it was. This version’s record was repaired after damage, so its content "
            "could not be checked: it may not be exactly what was saved.");
}

TEST_F(HistoryVersionPanel, OpensAVersionAsACopyBesideTheFileWithProgressAndLeavesTheFileAlone) {
  const json seen = testing::seen_of(run("open"));
  ASSERT_TRUE(seen.contains("openerCalls")) << seen.dump(2);

  // The copy of the older (red) version beside the file is what was opened; the file
  // is still the newer (blue) one, and opening recorded no version.
  const fs::path copy = posters() / "poster_kelvo_new.png";
  EXPECT_EQ(seen["openerCalls"], json::array({"uri file://" + copy.string()})) << seen.dump(2);
  EXPECT_EQ(first_pixel(copy), "#d02020");
  EXPECT_EQ(first_pixel(posters() / kPosterName), "#2040d0");
  EXPECT_EQ(user_files(seen["files"]).size(), 2u) << seen["files"];
  EXPECT_EQ(seen["versionCount"], 2);
  EXPECT_EQ(seen["resultId"], "version-open-result");
  // The message names the copy left beside the file, and where it is.
  EXPECT_EQ(seen["result"],
            "Opened “poster_kelvo_new.png”, a copy of this version made beside “poster.png” in the same folder, in its "
            "application. Your file is as it was.");

  // The progress showed while the copy was prepared, and went when it was done.
  EXPECT_EQ(seen["openDisabledWhileOpening"], true);
  // The keyboard is back on the button once it can be pressed again.
  EXPECT_EQ(seen["focusAfterOpen"], "version-open");
  // It starts without a percent, then follows the core's percents as they rise.
  const json& progress = seen["progress"];
  ASSERT_GE(progress.size(), 2u) << seen.dump(2);
  EXPECT_EQ(progress[0], "");
  for (size_t i = 1; i < progress.size(); ++i) {
    const int percent = std::stoi(progress[i].get<std::string>());
    EXPECT_TRUE(percent > 0 && percent <= 100) << progress;
    if (i > 1) {
      EXPECT_GT(percent, std::stoi(progress[i - 1].get<std::string>())) << progress;
    }
  }
  EXPECT_EQ(seen["progressGone"], true);
}

TEST_F(HistoryVersionPanel, RecordingAVersionNowAddsTheFileAsItIsSelectsItAndSaysSo) {
  const json seen = testing::seen_of(run("checkpoint"));
  ASSERT_TRUE(seen.contains("listed")) << seen.dump(2);
  // A third version, newest first, is the one selected and shown.
  ASSERT_EQ(seen["listed"].size(), 3u) << seen.dump(2);
  EXPECT_EQ(seen["listed"][1], seen["ids"][1]);
  EXPECT_EQ(seen["listed"][2], seen["ids"][0]);
  EXPECT_EQ(seen["selected"], seen["listed"][0]);
  EXPECT_EQ(seen["panelShows"], seen["listed"][0]);
  const std::string status = seen["status"];
  EXPECT_EQ(status.find("Kept “poster.png” as it is now: the version of "), 0u) << status;
  EXPECT_EQ(first_pixel(posters() / kPosterName), "#20a040");
}

// A version the service refused says so in its facts, and why, in both languages.
TEST_F(HistoryVersionPanel, AVersionTheCloudRefusedSaysWhyInItsFacts) {
  auto result = run("cloud-failed");
  const json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["recorded"], json({"quota_exceeded", "quota_exceeded"}));
  EXPECT_EQ(seen["english"], "Could not go to the cloud history: your cloud storage is full. It will be tried again shortly");
  EXPECT_EQ(seen["korean"], "클라우드 기록에 올리지 못했어요: 클라우드 저장 공간이 가득 찼어요. 잠시 뒤 다시 시도해요");
  EXPECT_EQ(seen["missingTexts"], json::array());
  EXPECT_EQ(seen["completed"], 0);
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
}

}  // namespace
}  // namespace kelvo
