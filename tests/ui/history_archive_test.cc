// The History page's archive and search in the real webview, with the whole program:
// versions made while it runs and one recorded long before, found by a word of a note
// and by a Korean date word, and browsed by year, month, day and hour down to one
// version that then opens; and an archive thrown away, which the page offers to build
// again from the history on disk.
#include <ctime>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/command_registry.h"
#include "archive/archive_database.h"
#include "archive/archive_repair.h"
#include "archive/archive_writers.h"
#include "archive/timeline_archive_install.h"
#include "core/app_state.h"
#include "history/documents/document_get.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/location/storage_pools_config.h"
#include "previews/version_thumb_worker.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/manual_clock.h"
#include "support/page_scenario.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// 2024-03-05 12:00 UTC: a version from long before the run.
constexpr int64_t kArchiveLongAgoMs = 1'709'640'000'000;

// Runs one command of the program's table on `state`, waited for.
CommandReply archive_seed_call(const std::shared_ptr<AppState>& state, const std::string& name, json args) {
  static const CommandTable table = make_command_table();
  CommandEnv env;
  env.state = state;
  env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  auto replied = std::make_shared<std::promise<CommandReply>>();
  auto answer = replied->get_future();
  Invocation inv{name, std::move(args), [replied](CommandReply r) { replied->set_value(std::move(r)); }};
  if (!dispatch_command(table, env, std::move(inv))) return CommandReply{false, "\"no such command\""};
  return answer.get();
}

// Before the program starts: the work folder protected, and a checkpoint of `old_file`
// recorded at kArchiveLongAgoMs (the file saved then too), through the program's own commands and archive on its data
// folder, with the version's thumbnails drawn: the program then has no work of its own
// left on that version that would save its history (and index it in the archive again)
// while the page looks.
// Returns the drive id and the old version's id, or {"error": ...}.
json seed_archive_history(const testing::ScenarioContext& context, const fs::path& work, const std::string& old_file) {
  auto state = make_app_state(context.dir / testing::kPageDataDir);
  state->services->clock = std::make_shared<testing::ManualClock>(kArchiveLongAgoMs);
  archive::install_timeline_archive(*state->services);
  previews::install_version_thumb_worker(state);
  CommandReply drive = archive_seed_call(state, "add_drive",
      {{"newDrive", {{"name", "작업"}, {"type", "local"}, {"localMountPath", work.string()}}}});
  if (!drive.ok) return {{"error", "add_drive: " + drive.json}};
  const std::string drive_id = json::parse(drive.json).value("id", std::string());
  // The file itself was saved then too: the pages show and find a version by that time.
  {
    const auto then = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
        std::chrono::milliseconds(kArchiveLongAgoMs)));
    std::error_code dated;
    fs::last_write_time(work / old_file, then, dated);
    if (dated) return {{"error", "the old file's time could not be set: " + dated.message()}};
  }
  CommandReply old = archive_seed_call(state, "history_create_user_checkpoint",
                                       {{"driveId", drive_id}, {"fileName", old_file}});
  if (!old.ok) return {{"error", "checkpoint: " + old.json}};
  previews::finish_version_thumb_worker(*state->services, std::chrono::seconds(60));
  return {{"driveId", drive_id}, {"oldVersionId", json::parse(old.json).value("id", std::string())}};
}

int archive_this_local_year() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

int archive_browse_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업";
  testing::put(work / "원고.txt", "첫 장");
  testing::put(work / "옛 스케치.txt", "2024년 봄");
  json given = seed_archive_history(context, work, "옛 스케치.txt");
  if (given.contains("error")) {
    seen = given;
    return 3;
  }
  given["files"] = {"표지.png", "원고.txt"};
  given["picture"] = (work / "표지.png").string();
  given["note"] = "노을 지는 하늘 색을 바꿈";
  given["noteWord"] = "하늘";
  given["tags"] = {"표지"};
  given["thisYear"] = archive_this_local_year();
  given["oldWord"] = "스케치";
  return testing::run_page(context, seen, "history_archive_driver.js", "ko", {}, given);
}

// The archive's database is thrown away after a version was recorded.
int archive_rebuild_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업";
  testing::put(work / "옛 스케치.txt", "2024년 봄");
  json given = seed_archive_history(context, work, "옛 스케치.txt");
  if (given.contains("error")) {
    seen = given;
    return 3;
  }
  const fs::path archive = context.dir / testing::kPageDataDir / "Metadata/timeline_archive.db";
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(archive.string() + suffix);
  return testing::run_page(context, seen, "history_archive_rebuild_driver.js", "en", {}, given);
}

// The archive is marked incomplete (a rebuild after damage that has not finished) after
// a version was recorded.
int archive_partial_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업";
  testing::put(work / "옛 스케치.txt", "2024년 봄");
  json given = seed_archive_history(context, work, "옛 스케치.txt");
  if (given.contains("error")) {
    seen = given;
    return 3;
  }
  {
    auto state = make_app_state(context.dir / testing::kPageDataDir);
    archive::install_timeline_archive(*state->services);
    auto session = archive::open_archive_session(*state);
    if (!session.ok() || !archive::timeline_archive_mark_incomplete(session->conn).ok()) {
      seen = {{"error", "the archive could not be marked incomplete"}};
      return 3;
    }
  }
  given["word"] = "스케치";
  return testing::run_page(context, seen, "history_archive_partial_driver.js", "ko", {}, given);
}

// 600 versions of one file saved a moment ago, far more than the search lists: its
// checkpoint's version repeated with new ids and times, in the history and the archive.
int archive_count_scenario(const testing::ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "작업";
  testing::put(work / "표지.txt", "표지");
  json given = seed_archive_history(context, work, "표지.txt");
  if (given.contains("error")) {
    seen = given;
    return 3;
  }
  auto state = make_app_state(context.dir / testing::kPageDataDir);
  archive::install_timeline_archive(*state->services);
  const std::string drive_id = given["driveId"];
  auto doc = history::local_history_get(*state, drive_id, "표지.txt", {});
  if (!doc.ok() || doc->versions.empty()) {
    seen = {{"error", "the seeded history could not be read"}};
    return 3;
  }
  const history::LocalHistoryVersion model = doc->versions.front();
  const auto now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (int i = 0; i < 600; ++i) {
    history::LocalHistoryVersion v = model;
    v.id = "today-" + std::to_string(i);
    v.timestamp_ms = now_ms - static_cast<uint64_t>(i);
    v.saved_at_ms = v.timestamp_ms;
    v.parent_ids = {};
    doc->versions.insert(doc->versions.begin(), v);
  }
  if (!history::local_history_persist(*state, history::local_history_rel_path(drive_id, "표지.txt"), *doc,
                                      history::load_history_storage_pools_config(state->root))
           .ok()) {
    seen = {{"error", "the history could not be written"}};
    return 3;
  }
  for (const history::LocalHistoryVersion& v : doc->versions) {
    if (!archive::timeline_archive_upsert_version(*state, *doc, v).ok()) {
      seen = {{"error", "the archive could not be written"}};
      return 3;
    }
  }
  return testing::run_page(context, seen, "history_search_count_driver.js", "ko", {}, given);
}

const testing::ChildMode kHistoryArchiveMode("history-archive", [] {
  static const testing::Scenario scenarios[] = {{"browse", archive_browse_scenario},
                                                {"rebuild", archive_rebuild_scenario},
                                                {"partial", archive_partial_scenario},
                                                {"count", archive_count_scenario}};
  return testing::run_scenario_child(scenarios);
});

class HistoryArchivePage : public testing::DesktopScenarioTest {
 protected:
  HistoryArchivePage() : DesktopScenarioTest("history-archive") {}
};

std::set<std::string> archive_result_ids(const json& rows) {
  std::set<std::string> ids;
  for (const json& r : rows) ids.insert(r.value("versionId", std::string()));
  return ids;
}

TEST_F(HistoryArchivePage, FindsByANoteWordAndADateWordAndDrillsDownToAVersion) {
  json seen = testing::seen_of(run("browse"));
  ASSERT_TRUE(seen.contains("made")) << seen.dump(2);
  ASSERT_EQ(seen["made"].size(), 2u) << seen.dump(2);
  const std::string noted = seen["made"][0]["versionId"];
  const std::string plain = seen["made"][1]["versionId"];

  // The hint says what can be typed, date words included.
  EXPECT_NE(seen.value("hint", std::string()).find("지난주"), std::string::npos) << seen["hint"];
  EXPECT_NE(seen.value("hint", std::string()).find("#메모"), std::string::npos) << seen["hint"];

  // A word of the note finds that version, says it was the note, and opens it.
  ASSERT_EQ(archive_result_ids(seen["noteSearch"]), std::set<std::string>{noted}) << seen["noteSearch"].dump(2);
  const json& hit = seen["noteSearch"][0];
  EXPECT_EQ(hit["fileName"], "표지.png");
  EXPECT_EQ(hit["matchKind"], "note");
  EXPECT_NE(hit.value("match", std::string()).find("노을 지는 하늘"), std::string::npos) << hit.dump();
  EXPECT_TRUE(hit["hasPicture"]);
  EXPECT_EQ(seen["noteOpened"]["versionId"], noted) << seen.dump(2);
  EXPECT_TRUE(seen["browserBackAfterClear"]);

  // 오늘: both versions made now, not the one of 2024.
  EXPECT_EQ(archive_result_ids(seen["todaySearch"]), (std::set<std::string>{noted, plain})) << seen["todaySearch"].dump(2);

  // The years: this one first, then 2024, each named in Korean.
  const std::string year = std::to_string(archive_this_local_year());
  ASSERT_EQ(seen["years"].size(), 2u) << seen["years"].dump(2);
  EXPECT_EQ(seen["years"][0]["key"], year);
  EXPECT_EQ(seen["years"][1]["key"], "2024");
  EXPECT_NE(seen["years"][0].value("label", std::string()).find(year + "년"), std::string::npos) << seen["years"];
  EXPECT_NE(seen["years"][0].value("label", std::string()).find("버전 2개"), std::string::npos) << seen["years"];

  // By keyboard: Down from the box reaches the years, Right opens this year's months.
  EXPECT_EQ(seen["focusAfterArrowDown"], "archive-year");
  EXPECT_EQ(seen["yearPickedByKeyboard"], year);
  EXPECT_EQ(seen["focusOnMonth"], "month");
  ASSERT_FALSE(seen["months"].empty());
  EXPECT_EQ(seen["months"][0]["key"].get<std::string>().substr(0, 4), year);

  // Day and hour below the month, then the hour's versions with their pictures; the
  // picked one opens.
  ASSERT_FALSE(seen["days"].empty());
  EXPECT_EQ(seen["days"][0]["key"].get<std::string>().substr(0, 7), seen["months"][0]["key"].get<std::string>());
  ASSERT_FALSE(seen["hours"].empty());
  EXPECT_EQ(seen["hours"][0]["key"].get<std::string>().substr(0, 10), seen["days"][0]["key"].get<std::string>());
  EXPECT_TRUE(archive_result_ids(seen["hourVersions"]).count(plain)) << seen["hourVersions"].dump(2);
  EXPECT_FALSE(archive_result_ids(seen["hourVersions"]).count(seen.value("oldVersionId", std::string())));
  for (const json& v : seen["hourVersions"]) EXPECT_TRUE(v["hasPicture"]) << v.dump();
  EXPECT_EQ(seen["crumbs"].size(), 5u) << seen["crumbs"].dump();

  // A search kept to the hour in view leaves out the old version; without the limit the
  // same words find it.
  EXPECT_TRUE(seen["periodNone"]) << seen["periodSearch"].dump(2);
  EXPECT_TRUE(seen["periodSearch"].empty());
  EXPECT_EQ(archive_result_ids(seen["everywhereSearch"]), std::set<std::string>{seen.value("oldVersionId", std::string())})
      << seen["everywhereSearch"].dump(2);
  EXPECT_EQ(seen["archiveOpened"]["versionId"], plain) << seen.dump(2);
}

TEST_F(HistoryArchivePage, AnArchiveThrownAwayIsBuiltAgainFromTheHistory) {
  json seen = testing::seen_of(run("rebuild"));
  // Versions exist but the archive lists none: the page says so and offers the rebuild.
  EXPECT_TRUE(seen["missingShown"]) << seen.dump(2);
  EXPECT_FALSE(seen["emptyShown"]) << seen.dump(2);
  EXPECT_TRUE(seen["progressShown"]) << seen.dump(2);
  EXPECT_NE(seen.value("result", std::string()).find("Versions gathered: 1 "), std::string::npos) << seen["result"];
  EXPECT_EQ(seen["yearsAfter"], json::array({"2024"}));
  EXPECT_EQ(seen["openedAfter"], seen["oldVersionId"]);
}

TEST_F(HistoryArchivePage, ResultsOfAnIncompleteArchiveSayTheyMayNotBeComplete) {
  json seen = testing::seen_of(run("partial"));
  EXPECT_EQ(seen.value("partial", std::string()),
            "보관함을 다시 만드는 중이라 찾은 결과가 전부가 아닐 수 있어요. 잠시 뒤에 다시 찾아보세요.")
      << seen.dump(2);
  EXPECT_EQ(seen["role"], "status");
}

// Far more versions match a date word than the search lists: the count never claims
// the rows listed are all, in Korean and in English, before and after "more".
TEST_F(HistoryArchivePage, TheCountOfManyFoundVersionsSaysOrMore) {
  json seen = testing::seen_of(run("count"));
  ASSERT_TRUE(seen.contains("en")) << seen.dump(2);
  EXPECT_EQ(seen["ko"], json({{"title", "찾은 버전 100개 이상"}, {"rows", 100}, {"more", true}}));
  EXPECT_EQ(seen["koMore"], json({{"title", "찾은 버전 500개 이상"}, {"rows", 500}, {"more", false}}));
  EXPECT_EQ(seen["en"], json({{"title", "Versions found: 100 or more"}, {"rows", 100}, {"more", true}}));
}

}  // namespace
}  // namespace kelvo
