// The History page's timeline in the real webview, served by the whole desktop program:
// a file with a long history scrolls from its newest version to its oldest with only
// the rows on screen in the page, the keyboard moves the selection, and two versions
// picked can be compared. The history is written before the program starts; the
// newest version is a checkpoint the page's user makes while it runs.
#include <glib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "core/app_state.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/index/history_index_file.h"
#include "shell/desktop/desktop_app.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/page_scenario.h"
#include "support/test_drives.h"
#include "support/test_files.h"
#include "support/web_processes.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kTimelineMode = "history-timeline";
// The versions written before the start, a minute apart; the checkpoint makes one more.
constexpr int kWrittenVersions = 400;
constexpr uint64_t kFirstVersionMs = 1'780'272'000'000;  // 2026-06-01 00:00 UTC

std::string written_version_id(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "v%04d", n);
  return id;
}

int timeline_scenario(const ScenarioContext& context, json& seen) {
  const fs::path data = context.dir / testing::kPageDataDir;
  const fs::path work = context.dir / "Poster";
  const std::string poster = testing::make_test_png(320, 200);
  testing::put(work / "poster.png", poster);
  // No cap on the versions a file keeps: the whole long history stays.
  testing::put(data / "Metadata/app_preferences.json", json{{"maxVersionsPerFile", 0}}.dump());
  if (!testing::register_only_drive(data, testing::mounted_local_drive("studio", "Studio", work))) {
    seen["error"] = "drives.json not written";
    return 3;
  }
  // The whole history in one document, written once.
  history::LocalHistory doc;
  doc.drive_id = "studio";
  doc.file_name = "poster.png";
  for (int n = kWrittenVersions; n >= 1; --n) {
    history::LocalHistoryVersion v;
    v.id = written_version_id(n);
    v.timestamp_ms = kFirstVersionMs + static_cast<uint64_t>(n) * 60'000;
    v.reason = "saved";
    // The newest holds the file as it is on disk (and is the file's item in the history
    // index, below), so the watcher's look at the file when the program starts finds it
    // already kept, whether it comes before the page's checkpoint or after it.
    if (n == kWrittenVersions) {
      v.content_hash = sha256_hex(poster);
      v.size_bytes = poster.size();
    }
    doc.versions.push_back(std::move(v));
  }
  AppState state;
  state.root = data;
  auto written = history::local_history_persist(state, history::local_history_rel_path("studio", "poster.png"), doc,
                                                history::HistoryStoragePoolsConfig{});
  if (!written.ok()) {
    seen["error"] = "history not written: " + io_error_code(written.error());
    return 3;
  }
  history::HistoryIndex index = history::history_index_default(kFirstVersionMs);
  index.recent.push_back({.id = written_version_id(kWrittenVersions),
                          .drive_id = "studio",
                          .file_name = "poster.png",
                          .reason = "saved",
                          .timestamp_ms = kFirstVersionMs + kWrittenVersions * 60'000ull,
                          .source = "local",
                          .byte_length = poster.size()});
  if (!history::history_index_json_write(data, index).ok()) {
    seen["error"] = "history index not written";
    return 3;
  }

  return testing::run_page(context, seen, "history_timeline_driver.js", "en", {},
                           {{"driveId", "studio"}, {"fileName", "poster.png"}, {"oldestId", written_version_id(1)}});
}

// Registers a protected folder "Studio" without any version yet as the only drive;
// false (with seen["error"]) when the registry cannot be written.
bool register_studio_folder(const ScenarioContext& context, json& seen) {
  const fs::path work = context.dir / "Studio";
  fs::create_directories(work);
  if (!testing::register_only_drive(context.dir / testing::kPageDataDir,
                                    testing::mounted_local_drive("studio", "Studio", work))) {
    seen["error"] = "drives.json not written";
    return false;
  }
  return true;
}

// A protected folder without any version yet, and the page run with `driver`.
int studio_folder_page(const ScenarioContext& context, json& seen, const char* driver) {
  if (!register_studio_folder(context, seen)) return 3;
  return testing::run_page(context, seen, driver, "en", {}, {});
}

// The driver saves pictures into the folder while the History page is open.
int recent_scenario(const ScenarioContext& context, json& seen) {
  return studio_folder_page(context, seen, "history_recent_driver.js");
}

// How many times each file of the interface folder a page is served from is opened
// (each request the page makes for it opens it once), from the watch's start on.
class InterfaceFileOpens {
 public:
  explicit InterfaceFileOpens(const fs::path& ui) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folders listed before any is watched: the listing opens them.
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    watch(ui, "");
    for (const fs::path& folder : folders) watch(folder, fs::relative(folder, ui).string() + "/");
  }
  ~InterfaceFileOpens() {
    if (fd_ >= 0) close(fd_);
  }
  InterfaceFileOpens(const InterfaceFileOpens&) = delete;
  InterfaceFileOpens& operator=(const InterfaceFileOpens&) = delete;

  // The opens seen so far, by path under the folder ("pages/history.js").
  json counts() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (true) {
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0 && event->len > 0) opens_[prefix_[event->wd] + event->name] += 1;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  void watch(const fs::path& dir, std::string prefix) {
    const int wd = inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_ONLYDIR);
    if (wd >= 0) prefix_[wd] = std::move(prefix);
  }

  int fd_;
  std::map<int, std::string> prefix_;
  std::map<std::string, int> opens_;
};

// The driver records two versions, picks the older, closes the window and looks at
// what the page shows once it is opened again. The calls the page makes after the
// reopening, until its report, are kept in seen["callsAfterReopening"], and how many
// times each file of the interface was asked for in that time in
// seen["filesAskedAfterReopening"].
int reopen_scenario(const ScenarioContext& context, json& seen) {
  if (!register_studio_folder(context, seen)) return 3;
  auto calls = std::make_shared<json>(json());  // null until the reopening
  auto opens = std::make_shared<std::unique_ptr<InterfaceFileOpens>>();
  auto asked = std::make_shared<json>(json());
  testing::PageRun page;
  page.driver = "history_reopen_driver.js";
  page.locale = "en";
  page.hook = [calls, opens, asked, ui = context.dir / "ui"](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name == "e2e_close_and_reopen") {
      *calls = json::array();
      *opens = std::make_unique<InterfaceFileOpens>(ui);
    } else if (calls->is_array() && call.name != "e2e_report") {
      calls->push_back(call.name);
    } else if (call.name == "e2e_report" && *opens) {
      *asked = (*opens)->counts();
    }
    return false;  // the harness goes on with the call
  };
  const int code = testing::run_page(context, seen, page);
  if (seen.is_object()) {
    seen["callsAfterReopening"] = *calls;
    seen["filesAskedAfterReopening"] = *asked;
  }
  return code;
}

// The same with the window in a window process of its own, as the program runs it:
// the window process and its web process, none of ours, before the close; a new
// window process after it, the first one gone.
int reopen_window_process_scenario(const ScenarioContext& context, json& seen) {
  if (!register_studio_folder(context, seen)) return 3;
  auto processes = std::make_shared<json>(json::object());
  testing::PageRun page;
  page.driver = "history_reopen_driver.js";
  page.window_program = KELVO_WINDOW_PATH;
  page.hook = [processes](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name != "e2e_close_and_reopen" && call.name != "e2e_report") return false;
    const std::vector<pid_t> windows = testing::window_processes();
    json& now = (*processes)[call.name == "e2e_report" ? "reopened" : "first"];
    now["windowProcesses"] = windows;
    now["ownWebProcesses"] = testing::web_process_count();
    now["windowWebProcesses"] = windows.size() == 1 ? testing::web_process_count(windows[0]) : -1;
    return false;  // the harness goes on with the call
  };
  const int code = testing::run_page(context, seen, page);
  if (seen.is_object()) seen["processes"] = *processes;
  return code;
}

// Changes announced every 100 ms from when the driver asks ("e2e_announce_changes")
// until it reports, as a first walk's pictures are announced, while each page of the
// file's versions is answered 450 ms late (a core busy drawing them): longer than the
// page waits between a change and its reload.
constexpr guint kChangeEveryMs = 100;
constexpr guint kVersionsLateMs = 450;

struct ChangeAnnouncer {
  desktop::DesktopApp* app = nullptr;
  bool on = false;
};

gboolean announce_change(gpointer data) {
  auto* announcer = static_cast<ChangeAnnouncer*>(data);
  if (!announcer->on) return G_SOURCE_REMOVE;
  announcer->app->emit("history:timeline-changed", "{}");
  return G_SOURCE_CONTINUE;
}

// The reply handed to the page kVersionsLateMs after the core gave it.
void answer_late(desktop::PageInvocation& call) {
  call.respond = [respond = std::move(call.respond)](bool ok, std::string text) {
    auto* later = new std::function<void()>([respond, ok, text = std::move(text)] { respond(ok, text); });
    g_timeout_add(kVersionsLateMs, [](gpointer data) -> gboolean {
      std::unique_ptr<std::function<void()>> answer(static_cast<std::function<void()>*>(data));
      (*answer)();
      return G_SOURCE_REMOVE;
    }, later);
  };
}

// The reopening with the version picked further down than the timeline shows.
int reopen_deep_scenario(const ScenarioContext& context, json& seen) {
  if (!register_studio_folder(context, seen)) return 3;
  testing::PageRun page;
  page.driver = "history_reopen_driver.js";
  page.given = {{"deep", true}};
  return testing::run_page(context, seen, page);
}

// The reopening of reopen_scenario while changes keep coming.
int reopen_while_changing_scenario(const ScenarioContext& context, json& seen) {
  if (!register_studio_folder(context, seen)) return 3;
  static ChangeAnnouncer announcer;  // the program's main thread only
  testing::PageRun page;
  page.driver = "history_reopen_driver.js";
  page.given = {{"changing", true}};
  page.hook = [](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name == "e2e_announce_changes") {
      announcer = {&app, true};
      g_timeout_add(kChangeEveryMs, announce_change, &announcer);
      call.respond(true, "null");
      return true;
    }
    if (call.name == "e2e_report") announcer.on = false;
    if (announcer.on && call.name == "list_local_history_versions_page") answer_late(call);
    return false;
  };
  return testing::run_page(context, seen, page);
}

// The driver asks for more pictures than the page keeps.
int picture_cache_scenario(const ScenarioContext& context, json& seen) {
  return studio_folder_page(context, seen, "history_picture_cache_driver.js");
}

// The answers of pictures under 400 px, held until the driver asks for them: the
// page's queue of small pictures stays full while the large one is asked for.
int panel_picture_scenario(const ScenarioContext& context, json& seen) {
  if (!register_studio_folder(context, seen)) return 3;
  auto held = std::make_shared<std::vector<std::function<void()>>>();
  auto holding = std::make_shared<bool>(true);
  testing::PageRun page;
  page.driver = "history_panel_picture_driver.js";
  page.locale = "en";
  page.hook = [held, holding](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name == "e2e_release_pictures") {
      *holding = false;
      for (auto& answer : *held) answer();
      held->clear();
      call.respond(true, "null");
      return true;
    }
    if (call.name != "history_get_version_preview_png_base64" || !*holding || !call.args_json) return false;
    const json args = json::parse(*call.args_json, nullptr, false);
    if (!args.is_object() || args.value("maxPx", 0) >= 400) return false;
    call.respond = [held, holding, respond = std::move(call.respond)](bool ok, std::string text) {
      if (!*holding) {
        respond(ok, text);
        return;
      }
      held->push_back([respond, ok, text = std::move(text)] { respond(ok, text); });
    };
    return false;  // the core answers; the answer is held
  };
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kTimelineChild(kTimelineMode, [] {
  // Four hundred versions scrolled through and their pictures drawn: on a busy 2-core
  // machine that takes longer than the usual limit without anything hanging.
  constexpr std::chrono::seconds kLongHistoryLimit = testing::kLongestScenarioLimit;
  static const testing::Scenario scenarios[] = {{"long-history", timeline_scenario, kLongHistoryLimit},
                                                {"recent", recent_scenario},
                                                {"reopen", reopen_scenario},
                                                {"reopen-window-process", reopen_window_process_scenario},
                                                {"reopen-while-changing", reopen_while_changing_scenario},
                                                {"reopen-deep", reopen_deep_scenario},
                                                {"picture-cache", picture_cache_scenario, kLongHistoryLimit},
                                                {"panel-picture", panel_picture_scenario}};
  return testing::run_scenario_child(scenarios);
});

class HistoryTimeline : public testing::DesktopScenarioTest {
 protected:
  HistoryTimeline() : DesktopScenarioTest(kTimelineMode) {}
};

// One run covers the scroll, the keyboard and the comparison picks: the program starts
// once with its long history.
TEST_F(HistoryTimeline, ALongHistoryScrollsToItsOldestVersionAndTheKeyboardMovesTheSelection) {
  auto result = run("long-history");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("pageUp")) << seen.dump(2);

  EXPECT_EQ(seen["fileName"], "poster.png");
  EXPECT_EQ(seen["count"], "401 versions");
  // The checkpoint made while the page ran is the newest, selected, with its picture.
  EXPECT_EQ(seen["newest"]["id"], seen["checkpoint"]["id"]) << seen.dump(2);
  EXPECT_EQ(seen["newest"]["reason"], "Checkpoint you made");
  EXPECT_EQ(seen["newestPicture"], "ready");
  EXPECT_EQ(seen["selectedAtOpen"]["index"], 0);

  // The oldest version is reached by scrolling, in its place at the end, while the page
  // never holds more than a screenful of rows and a few beyond.
  EXPECT_EQ(seen["oldestIndex"], kWrittenVersions);
  EXPECT_NE(seen["oldestTime"].get<std::string>().find("2026"), std::string::npos) << seen["oldestTime"];
  EXPECT_GT(seen["steps"].get<int>(), 10);
  EXPECT_LE(seen["mostRows"].get<int>(), 30) << seen.dump(2);
  EXPECT_LE(seen["rowsAfterKeys"].get<int>(), 30);
  // A picture of the page at the end of the history is kept, and shows something.
  EXPECT_GT(seen["shot"]["colours"].get<int>(), 8) << seen["shot"];

  // Home, ↓↓↑, End, PageUp.
  EXPECT_EQ(seen["home"]["id"], seen["checkpoint"]["id"]);
  EXPECT_EQ(seen["down"]["id"], written_version_id(kWrittenVersions));
  EXPECT_EQ(seen["end"]["id"], written_version_id(1));
  // PageUp moves by the rows a screen holds and keeps the selected row in view.
  const int up = seen["end"]["index"].get<int>() - seen["pageUp"]["index"].get<int>();
  EXPECT_GE(up, 3);
  EXPECT_LE(up, 12);
  EXPECT_EQ(seen["pageUp"]["id"], written_version_id(1 + up));
  EXPECT_EQ(seen["pageUpInView"], true);

  // Comparing needs exactly two picked versions.
  EXPECT_EQ(seen["compareAtFirst"], true);
  EXPECT_EQ(seen["compareWithTwo"], false);
  EXPECT_EQ(seen["compareWithOne"], true);
}

TEST_F(HistoryTimeline, RecentFilesFollowSavesWithoutAReloadKeepingTheFileInView) {
  auto result = run("recent");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("korean")) << seen.dump(2);

  EXPECT_EQ(seen["emptyText"], "No versions saved yet"
                               "Save a file in one of your protected folders and its versions will appear here.");
  // The first save appears with its picture and a readable reason, and is opened.
  EXPECT_EQ(seen["first"]["name"], "first.png");
  EXPECT_EQ(seen["first"]["picture"], "ready");
  EXPECT_EQ(seen["first"]["reason"], "Save recorded by KELVO") << seen["first"];
  EXPECT_EQ(seen["inView"], "first.png");
  EXPECT_EQ(seen["safety"], "Safe Your work is protected. 1 file is protected.");
  // The second save goes on top; the file in view and its line stay selected.
  EXPECT_EQ(seen["order"], json::parse(R"(["second.png", "first.png"])"));
  EXPECT_EQ(seen["firstLineKept"], true) << "a refresh makes only the lines whose item changed";
  EXPECT_EQ(seen["firstAfter"]["selected"], "true");
  EXPECT_EQ(seen["inViewAfter"], "first.png");
  EXPECT_EQ(seen["samePage"], true);
  // The keyboard moves between the lines and opens one.
  EXPECT_EQ(seen["focused"], "second.png");
  EXPECT_EQ(seen["openedByKey"], "second.png");
  // The labels follow the language.
  EXPECT_EQ(seen["korean"]["reason"], "KELVO가 기록한 저장");
  EXPECT_EQ(seen["korean"]["safety"], "안전 보호 상태가 안정적이에요. 파일 2개를 보호하고 있어요.");
}

// Closing the window ends its page and web process; opening it again shows the page
// where it was: the file, its versions and the version picked.
TEST_F(HistoryTimeline, ClosedAndOpenedAgainThePageShowsTheFileAndVersionInView) {
  auto result = run("reopen");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("versions")) << seen.dump(2);
  EXPECT_EQ(seen["fileName"], "poster.png");
  ASSERT_EQ(seen["versions"].size(), 2u) << seen.dump(2);
  // The older of the two, as picked before the window closed.
  EXPECT_EQ(seen["selected"], seen["versions"][1]);
  EXPECT_EQ(seen["panelShown"], true);
  // The page asks for the file's versions once, as it mounts, before it knows its
  // drives and lays its parts out, so that their first frame has the versions to draw.
  const json& calls = seen["callsAfterReopening"];
  ASSERT_TRUE(calls.is_array()) << seen.dump(2);
  const auto count = [&calls](const char* name) { return std::count(calls.begin(), calls.end(), json(name)); };
  const auto first = [&calls](const char* name) { return std::find(calls.begin(), calls.end(), json(name)); };
  EXPECT_EQ(count("list_local_history_versions_page"), 1) << calls.dump();
  EXPECT_LT(first("list_local_history_versions_page") - calls.begin(), first("get_drives") - calls.begin())
      << calls.dump();
  // And as the application starts, beside its first call, not after its answer: the
  // versions and both pictures of the view are asked before the setup's state.
  EXPECT_LT(first("list_local_history_versions_page") - calls.begin(), first("get_setup_status") - calls.begin())
      << calls.dump();
  EXPECT_LT(first("history_get_version_preview_png_base64") - calls.begin(),
            first("get_setup_status") - calls.begin())
      << calls.dump();
  // The drives are asked for once, by the page: the file's header names its drive from
  // that answer as it is first drawn, not after a second call.
  EXPECT_EQ(count("get_drives"), 1) << calls.dump();
  EXPECT_EQ(seen["driveAtFirst"], "Studio") << seen.dump(2);
  // The page's modules and styles are asked for once each (those named ahead in the
  // document are not fetched again as they are imported), and the parts the view does
  // not show (the archive, the comparison, the other pages' styles) not at all.
  const json& asked = seen["filesAskedAfterReopening"];
  ASSERT_TRUE(asked.is_object()) << seen.dump(2);
  for (const char* shown : {"index.html", "app.js", "app.css", "i18n.js", "pages/history.js",
                            "pages/history_timeline.js", "pages/history_version_panel.js"}) {
    EXPECT_EQ(asked.value(shown, 0), 1) << shown << " " << asked.dump();
  }
  for (const auto& [file, times] : asked.items()) EXPECT_EQ(times, 1) << file << " " << asked.dump();
  for (const char* not_shown : {"pages/history_archive.js", "pages/history_archive_browser.js",
                                "pages/history_compare.js", "texts/history_compare.js", "styles/history_archive.css",
                                "styles/history_compare.css", "styles/team.css", "styles/settings_figma.css"}) {
    EXPECT_FALSE(asked.contains(not_shown)) << not_shown << " " << asked.dump();
  }
}

// The same through kelvon's own window process: the page is in a process of its own,
// which ends with the window, and the new one shows the file and version in view.
TEST_F(HistoryTimeline, InItsOwnWindowProcessClosedAndOpenedAgainThePageShowsTheFileAndVersionInView) {
  auto result = run("reopen-window-process");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("versions")) << seen.dump(2);
  EXPECT_EQ(seen["fileName"], "poster.png");
  ASSERT_EQ(seen["versions"].size(), 2u) << seen.dump(2);
  EXPECT_EQ(seen["selected"], seen["versions"][1]);
  EXPECT_EQ(seen["panelShown"], true);
  const json& first = seen["processes"]["first"];
  const json& reopened = seen["processes"]["reopened"];
  ASSERT_EQ(first["windowProcesses"].size(), 1u) << seen.dump(2);
  ASSERT_EQ(reopened["windowProcesses"].size(), 1u) << seen.dump(2);
  EXPECT_NE(first["windowProcesses"][0], reopened["windowProcesses"][0]) << seen.dump(2);
  // The web processes are the window process's, never the core's.
  EXPECT_EQ(first["ownWebProcesses"], 0) << seen.dump(2);
  EXPECT_EQ(reopened["ownWebProcesses"], 0) << seen.dump(2);
  EXPECT_GE(first["windowWebProcesses"].get<int>(), 1) << seen.dump(2);
  EXPECT_GE(reopened["windowWebProcesses"].get<int>(), 1) << seen.dump(2);
}

// Picked further down than the timeline shows, the version comes back selected and in
// view: its row is brought into view as the timeline is first laid out.
TEST_F(HistoryTimeline, OpenedAgainOnAVersionFurtherDownThePageScrollsItIntoView) {
  auto result = run("reopen-deep");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("selectedInView")) << seen.dump(2);
  EXPECT_EQ(seen["fileName"], "poster.png");
  EXPECT_EQ(seen["selectedIndex"], 11) << seen.dump(2);
  EXPECT_EQ(seen["selectedInView"], true) << seen.dump(2);
  EXPECT_EQ(seen["panelShown"], true);
}

// The same while the core announces a change every 100 ms and the versions come back
// slower than that (a first walk drawing its pictures): the page shows them and keeps
// the version picked selected through the reloads that follow.
TEST_F(HistoryTimeline, OpenedAgainWhileChangesKeepComingThePageShowsTheVersionInViewAndKeepsIt) {
  auto result = run("reopen-while-changing");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("versions")) << seen.dump(2);
  EXPECT_EQ(seen["fileName"], "poster.png");
  ASSERT_EQ(seen["versions"].size(), 2u) << seen.dump(2);
  EXPECT_EQ(seen["selected"], seen["versions"][1]);
  EXPECT_EQ(seen["panelShown"], true);
  EXPECT_EQ(seen["reloadsSeen"], 2);
  EXPECT_EQ(seen["selectedAfterReloads"], seen["versions"][1]) << seen.dump(2);
}

// The pictures the page keeps stay within their count and byte bounds, the oldest
// dropped, while every frame asked for still shows its picture.
TEST_F(HistoryTimeline, ThePicturesKeptInThePageStayWithinTheirBounds) {
  auto result = run("picture-cache");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("afterNoise")) << seen.dump(2);
  EXPECT_EQ(seen["smallStates"], json::parse(R"({"ready": 421})")) << seen.dump(2);
  EXPECT_EQ(seen["afterSmall"]["entries"], 400);
  EXPECT_EQ(seen["noiseStates"], json::parse(R"({"ready": 8})")) << seen.dump(2);
  const uint64_t max_bytes = seen["afterNoise"]["maxBytes"].get<uint64_t>();
  const uint64_t kept = seen["afterNoise"]["entries"].get<uint64_t>();
  EXPECT_LE(seen["afterNoise"]["bytes"].get<uint64_t>(), max_bytes);
  // The eight noise answers alone are past the byte bound: the small ones went, and
  // some of the noise answers too.
  ASSERT_GE(kept, 1u) << seen.dump(2);
  EXPECT_LT(kept, 8u) << seen.dump(2);
  const uint64_t noise_bytes = seen["afterNoise"]["bytes"].get<uint64_t>() / kept;
  ASSERT_GT(8 * noise_bytes, max_bytes) << seen.dump(2);
}

// The selected version's large picture waits for no smaller picture: asked for ahead
// and then framed, or framed as the picture the page is about, it is shown while the
// small pictures asked for before it are still on their way.
TEST_F(HistoryTimeline, TheLargePictureIsShownWhileTheSmallOnesAreStillOnTheirWay) {
  auto result = run("panel-picture");
  const json seen = testing::seen_of(result);
  ASSERT_TRUE(seen.contains("smallAfter")) << seen.dump(2);
  EXPECT_EQ(seen["ahead"], "ready") << seen.dump(2);
  EXPECT_EQ(seen["first"], "ready") << seen.dump(2);
  EXPECT_EQ(seen["smallWhileLarge"], 6) << seen.dump(2);
  EXPECT_EQ(seen["smallAfter"], json::parse(R"(["ready", "ready", "ready", "ready", "ready", "ready"])"));
}

}  // namespace
}  // namespace kelvo
