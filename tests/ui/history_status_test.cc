// What the protection status says, in the real webview of the whole program with its
// watcher: while the watcher's catch-up still has files to record (held back before
// each read until the driver lets them go), the History page's card, the Protection
// page and the tray say how many wait and how many of how many are protected, never
// "Safe"; once every file has its version they say "Safe", and each version is shown at
// the time its file was saved, not the time it was recorded. A save much smaller than
// the one before is a large change said as information, the card not in its danger
// state. A drive list damaged while the program was closed is rebuilt, and the card
// says so. The drivers are tests/ui/history_status_*_driver.js.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/page_scenario.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kWaitingFiles = 12;

// Dates `file` `saved_ms` (Unix ms), as its application's save then would.
bool date_file(const fs::path& file, int64_t saved_ms) {
  timespec times[2] = {{0, UTIME_OMIT}, {saved_ms / 1000, (saved_ms % 1000) * 1'000'000}};
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

// A folder of files saved days before the program starts: the first look at the drive
// (its catch-up) has them all to record. poster.png was saved two days ago at a time
// with milliseconds, which the pages show.
int catch_up_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = context.dir / "Studio";
  fs::create_directories(folder);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const int64_t poster_saved_ms = (now_ms / 1000 - 2 * 86'400) * 1000 + 456;
  testing::put(folder / "poster.png", testing::make_test_png(96, 64));
  bool dated = date_file(folder / "poster.png", poster_saved_ms);
  for (int i = 1; i < kWaitingFiles; ++i) {
    const fs::path note = folder / ("note-" + std::to_string(i) + ".txt");
    testing::put(note, "notes of day " + std::to_string(i) + "\n");
    dated = dated && date_file(note, now_ms - 3 * 86'400'000 - i * 60'000);
  }
  if (!dated) {
    seen["error"] = "the files could not be dated";
    return 3;
  }
  testing::PageRun page;
  page.driver = "history_status_catch_up_driver.js";
  page.tray = true;
  page.hold_captures = true;
  page.given = {{"folder", folder.string()}, {"files", kWaitingFiles}, {"posterSavedMs", poster_saved_ms}};
  return testing::run_page(context, seen, page);
}

int large_change_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = context.dir / "Posters";
  fs::create_directories(folder);
  return testing::run_page(context, seen, "history_status_large_change_driver.js", "en", {},
                           {{"folder", folder.string()}});
}

// A drive list damaged while the program was closed: drives.json cut short, while the
// folder's own sidecar and the folder record still name its drive.
int registry_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = context.dir / "Studio";
  const fs::path data = context.dir / testing::kPageDataDir;
  fs::create_directories(folder / ".kelvo");
  fs::create_directories(data / "Metadata");
  const std::string id = "drive_local_1765000000000";
  testing::put(folder / ".kelvo" / "workspace.json",
               json{{"workspaceId", "6f1d8c1e-2b7a-4c55-9d0e-0a1b2c3d4e5f"}, {"driveId", id}, {"name", "Studio"},
                    {"createdAtMs", 1765000000000}, {"updatedAtMs", 1765000000000}}.dump());
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    seen["error"] = "the folder could not be read";
    return 3;
  }
  testing::put(data / "Metadata" / "drive_folders.json",
               json{{"v", 1}, {"folders", {{{"driveId", id}, {"path", folder.string()},
                                            {"device", static_cast<uint64_t>(st.st_dev)},
                                            {"inode", static_cast<uint64_t>(st.st_ino)}}}}}.dump());
  testing::put(data / "drives.json", "{\n  \"v\": 1,\n  \"drives\": [\n    {\n      \"id\": \"" + id + "\",\n      \"na");
  return testing::run_page(context, seen, "history_status_registry_driver.js", "en", {});
}

// A folder whose protection is paused; then resumed; then its folder goes away.
int concerns_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path folder = context.dir / "Studio";
  fs::create_directories(folder);
  testing::put(folder / "cover.txt", "cover\n");
  testing::PageRun page;
  page.driver = "history_status_concerns_driver.js";
  page.tray = true;
  page.given = {{"folder", folder.string()}};
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kHistoryStatusMode("history-status", [] {
  static const testing::Scenario scenarios[] = {{"catch-up", catch_up_scenario},
                                                {"concerns", concerns_scenario},
                                                {"large-change", large_change_scenario},
                                                {"registry", registry_scenario}};
  return testing::run_scenario_child(scenarios);
});

class HistoryStatus : public testing::DesktopScenarioTest {
 protected:
  HistoryStatus() : DesktopScenarioTest("history-status") {}
};

TEST_F(HistoryStatus, WhileTheCatchUpRecordsItsFilesTheStatusSaysWhatWaitsAndNeverSafe) {
  auto result = run("catch-up");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("after")) << seen.dump(2) << result.output;

  // Held back before any file was read: every file waits, none is protected yet.
  const json& waiting = seen["waiting"];
  EXPECT_EQ(waiting["status"]["level"], "recording") << waiting;
  EXPECT_EQ(waiting["status"]["capture"]["waiting"], kWaitingFiles) << waiting;
  EXPECT_EQ(waiting["status"]["capture"]["waitingNew"], kWaitingFiles) << waiting;
  EXPECT_EQ(waiting["status"]["capture"]["total"], kWaitingFiles) << waiting;
  EXPECT_EQ(waiting["history"]["level"], "recording");
  EXPECT_EQ(waiting["history"]["text"], "In progress Recording 12 files… 0 of 12 protected.");
  EXPECT_EQ(waiting["history"]["progress"], json::parse(R"({"value": 0, "max": 12})"));
  EXPECT_EQ(waiting["protection"]["text"], waiting["history"]["text"]);
  EXPECT_EQ(waiting["protection"]["level"], "recording");
  EXPECT_EQ(waiting["protection"]["drive"], "Recording 12 files…");
  EXPECT_EQ(waiting["tray"], "Recording 12 files… 0 of 12 protected");
  EXPECT_EQ(waiting["korean"], "파일 12개를 기록하고 있어요… 12개 중 0개를 보호하고 있어요.");
  EXPECT_EQ(seen["otherLines"]["en"],
            json({"2 files cannot be read, so no versions of them are kept. Please check who may read them.",
                  "1 file could not be recorded yet. Please check the free space; KELVO keeps trying. "
                  "1 file cannot be read, so no version of it is kept. Please check who may read it.",
                  "Checking the files of the newly protected folder…"}));
  EXPECT_EQ(seen["otherLines"]["ko"],
            json({"파일 2개를 읽을 수 없어서 버전을 남기지 못하고 있어요. 파일의 읽기 권한을 확인해 주세요.",
                  "파일 1개를 아직 기록하지 못했어요. 저장 공간을 확인해 주세요. 계속 다시 시도해요. "
                  "파일 1개를 읽을 수 없어서 버전을 남기지 못하고 있어요. 파일의 읽기 권한을 확인해 주세요.",
                  "새로 보호하는 폴더의 파일을 확인하고 있어요…"}));
  for (const char* where : {"history", "protection"}) {
    const std::string text = waiting[where].value("text", std::string());
    EXPECT_EQ(text.find("Safe"), std::string::npos) << where << ": " << text;
  }

  // Once every file has its version: safe, and the tray counts them all.
  const json& after = seen["after"];
  EXPECT_EQ(after["history"]["level"], "safe");
  EXPECT_EQ(after["history"]["text"], "Safe Your work is protected. 12 files are protected.");
  EXPECT_EQ(after["history"]["progress"], nullptr);
  EXPECT_EQ(after["protection"]["drive"], nullptr) << "nothing waits on the drive's row";
  EXPECT_EQ(after["tray"], "12 files protected");

  // poster.png was saved two days before it was recorded: its version keeps the save
  // time, and every place that shows the version shows that time.
  const json& poster = seen["poster"];
  const int64_t saved_ms = poster["given"].get<int64_t>();
  EXPECT_EQ(poster["savedAtMs"].get<int64_t>(), saved_ms);
  EXPECT_GT(poster["timestampMs"].get<int64_t>(), saved_ms + 86'400'000) << "recorded at the start, days later";
  for (const char* shown : {"recent", "timeline", "panel", "searchFile", "searchVersion"}) {
    const json& pair = poster["shown"][shown];
    EXPECT_FALSE(pair.value("shown", std::string()).empty()) << shown << ": " << pair;
    EXPECT_EQ(pair["shown"], pair["expected"]) << shown;
    EXPECT_NE(pair["shown"], pair["captured"]) << shown << " shows the capture time";
  }
}

// Nothing waits, and yet nothing is safe: no folder protected (the only one paused),
// then the folder's disk gone. The History page, the Protection page and the tray say which and what to do.
TEST_F(HistoryStatus, NoFolderOrAFolderThatCannotBeReachedIsNeverSafeAndSaysWhatToDo) {
  auto result = run("concerns");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("gone")) << seen.dump(2) << result.output;

  const json& none = seen["none"];
  EXPECT_EQ(none["status"]["level"], "risky") << none["status"];
  EXPECT_EQ(none["status"]["concerns"], json::parse(R"([{"kind":"no_folders"}])"));
  EXPECT_EQ(none["history"]["word"], "Needs a look");
  EXPECT_EQ(none["history"]["text"],
            "No folder is being protected. Add a folder, or resume a paused one, on the Protection page.");
  EXPECT_EQ(none["history"]["action"], "Open Protection");
  EXPECT_EQ(none["protection"]["text"], none["history"]["text"]);
  EXPECT_EQ(none["protection"]["action"], nullptr) << "the Protection page is where it is mended";
  EXPECT_EQ(none["tray"], "No folder is being protected: add or resume one");
  EXPECT_EQ(none["korean"]["word"], "주의");
  EXPECT_EQ(none["korean"]["text"],
            "지금 보호하고 있는 폴더가 없어요. 보호 페이지에서 폴더를 추가하거나 멈춘 보호를 다시 시작해 주세요.");

  EXPECT_EQ(seen["protected"]["word"], "Safe") << seen["protected"];

  const json& gone = seen["gone"];
  EXPECT_EQ(gone["history"]["level"], "risky");
  EXPECT_EQ(gone["history"]["text"],
            "The folder \u201cStudio\u201d cannot be reached, so it is not protected. Please check whether it was "
            "moved or its disk was unplugged.");
  EXPECT_EQ(gone["protection"]["text"], gone["history"]["text"]);
  EXPECT_EQ(gone["tray"], "\u201cStudio\u201d cannot be reached: check the folder");
  EXPECT_EQ(gone["korean"],
            "\u2018Studio\u2019 폴더에 접근할 수 없어서 보호하지 못하고 있어요. 폴더가 옮겨졌거나 디스크가 빠졌는지 확인해 "
            "주세요.");
}

TEST_F(HistoryStatus, ASaveMuchSmallerThanTheOneBeforeIsALargeChangeNotADanger) {
  auto result = run("large-change");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("smaller")) << seen.dump(2) << result.output;

  EXPECT_LT(seen["sizes"][1].get<int64_t>() * 2, seen["sizes"][0].get<int64_t>()) << seen["sizes"];
  const json& smaller = seen["smaller"];
  EXPECT_EQ(smaller["reason"], "large_change");
  EXPECT_EQ(smaller["timelineReason"], "Large change");
  EXPECT_EQ(smaller["recentReason"], "Large change");
  EXPECT_EQ(smaller["sentence"], "This save is much smaller than the previous save; the previous version is kept.");
  EXPECT_EQ(smaller["detail"], nullptr) << "the sentence says it already";
  EXPECT_EQ(smaller["korean"]["label"], "큰 변경");
  EXPECT_EQ(smaller["korean"]["sentence"], "이전 저장보다 크기가 훨씬 작아요. 이전 버전은 그대로 남아 있어요.");
  // The card stays out of its danger state: the save is information.
  EXPECT_EQ(smaller["card"]["level"], "safe") << smaller["card"];
  EXPECT_EQ(smaller["card"]["text"], "Safe Your work is protected. 1 file is protected.");
  EXPECT_EQ(seen["versions"], 2) << "the previous version is kept";
}

TEST_F(HistoryStatus, ADamagedDriveListIsRebuiltAndThePageSaysSo) {
  auto result = run("registry");
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("card")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["drives"], json::array({"Studio"}));
  EXPECT_NE(seen["card"]["level"], "safe");
  EXPECT_NE(seen["card"]["text"].get<std::string>().find(
                "The list of your folders was damaged. It was set aside and rebuilt from the records still kept."),
            std::string::npos)
      << seen["card"];
  EXPECT_EQ(seen["card"]["text"].get<std::string>().find("Safe"), std::string::npos);
  EXPECT_NE(seen["korean"].get<std::string>().find("드라이브 목록이 손상되어 따로 보관하고"), std::string::npos)
      << seen["korean"];
  EXPECT_NE(std::find(seen["activityKinds"].begin(), seen["activityKinds"].end(), "drives.registry_rebuilt"),
            seen["activityKinds"].end())
      << seen["activityKinds"];
}

}  // namespace
}  // namespace kelvo
