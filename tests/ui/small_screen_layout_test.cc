// The whole desktop program on small screens with a window manager, as on a common
// laptop: its main window fits the work area, frame included, and on every page each
// control can be scrolled to and clicked (a script walks the real pages in the real
// webview). Only the folder dialog is a test double. On a 1280×800 laptop the History
// page keeps its timeline in view, its buttons in place and no tooltip on screen, and
// tells files apart (tests/ui/history_layout_driver.js).
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include "base/json.h"

#include "app/desktop_run.h"
#include "shell/desktop/desktop_app.h"
#include "support/hosted_window_side.h"
#include "shell/desktop/dialogs.h"
#include "support/desktop_scenario.h"
#include "analysis/office_zip_fixture.h"
#include "support/desktop_test_support.h"
#include "support/image_test_files.h"
#include "support/page_scenario.h"
#include "support/secret_service_session.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kLayoutMode = "small-screen-layout";

// The interface as shipped, plus the layout driver (walking in `locale`) loaded after
// the application.
fs::path interface_with_layout_driver(const fs::path& dir, const std::string& locale) {
  std::ifstream driver_in(testing::source_dir() / "tests/ui/layout_driver.js");
  std::string driver((std::istreambuf_iterator<char>(driver_in)), {});
  driver.replace(driver.find("@LOCALE@"), 8, locale);
  return testing::interface_with_driver(dir, "layout_driver.js", driver);
}

json rectangle_json(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

// The main window as the window manager placed it: its inner size, its frame and the
// work area of its monitor.
json main_window_geometry(desktop::DesktopApp& app) {
  auto* window = static_cast<GtkWindow*>(app.native_window("main"));
  if (window == nullptr) return nullptr;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkRectangle frame{}, area{};
  gdk_window_get_frame_extents(gdk, &frame);
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &area);
  return {{"inner", {width, height}}, {"frame", rectangle_json(frame)}, {"workArea", rectangle_json(area)}};
}

// The main window's inner size once the user has dragged it down to 800×600 (the
// window manager refuses what the window's minimum forbids), waiting for the window
// manager's answer at most `limit`.
json shrunk_main_window(desktop::DesktopApp& app, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto* window = static_cast<GtkWindow*>(app.native_window("main"));
  if (window == nullptr) return nullptr;
  gtk_window_resize(window, 800, 600);
  int width = 0, height = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    gtk_window_get_size(window, &width, &height);
    if ((width <= 800 && height <= 600) || std::chrono::steady_clock::now() >= deadline) break;
    g_usleep(20'000);  // the window manager's configure event, looked for again
  }
  return {width, height};
}

// The scenario's name is the interface language.
int layout_scenario(const ScenarioContext& context, json& seen, const char* locale) {
  // The settings read the keyring: a private, unlocked one on this child's own bus.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  const fs::path work = context.dir / "Client Work 2026";
  testing::put(work / "poster_final.psd", "psd");
  testing::put(work / "Renders/frame_0001.png", "png");
  testing::put(context.dir / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json",
                  std::string(R"({"setupCompleted": true, "uiLocale": ")") + locale + "\"}");

  // The folder dialog answers the Protection page's folder, then the Settings page's
  // storage folder and the folder the history would move to.
  const fs::path spare = context.dir / "Spare Disk", moved = context.dir / "New History";
  fs::create_directories(spare);
  fs::create_directories(moved);
  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  for (const fs::path& pick : {work, spare, moved}) dialogs->answer_open(std::vector<fs::path>{pick});

  DesktopTestHooks hooks;
  hooks.services.dialogs = dialogs;
  hooks.asset_override_dir = interface_with_layout_driver(context.dir, locale);
  // The window side in this process, where its GtkWindow can be measured.
  auto hosted = std::make_shared<testing::HostedWindowSide>(hooks.services);
  hooks.window_launcher = [hosted] { return hosted->launch(); };
  hooks.intercept = [&seen, hosted](desktop::DesktopApp& app, desktop::PageInvocation& call) {
    if (call.name != "e2e_report") return false;
    seen = testing::args_of(call)["seen"];
    desktop::DesktopApp* window = hosted->current();
    seen["geometry"] = window != nullptr ? main_window_geometry(*window) : json(nullptr);
    seen["shrunk"] = window != nullptr ? shrunk_main_window(*window) : json(nullptr);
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

// A poster and another of the same name in another folder, and a Word document; the
// driver records their versions. The scenario's name is the interface language.
int history_layout_scenario(const ScenarioContext& context, json& seen, const char* locale) {
  const fs::path work = context.dir / "Client Work";
  testing::put(work / "Print/poster.png", testing::make_test_png(64, 48));
  testing::put(work / "Web/poster.png", testing::make_test_png(48, 64));
  testing::put(work / "Briefs/brief.docx",
               testing::zip_archive_bytes({{"word/document.xml", testing::word_part_xml({{"Spring poster"}, {"Two sizes, print and web"}})}}));
  testing::PageRun page;
  page.driver = "history_layout_driver.js";
  page.locale = locale;
  page.given = {{"folder", work.string()}, {"locale", locale}, {"poster", "Print/poster.png"},
                {"twin", "Web/poster.png"}, {"brief", "Briefs/brief.docx"}};
  return testing::run_page(context, seen, page);
}

const testing::ChildMode kSmallScreenMode(kLayoutMode, [] {
  // The walk visits every page and section at one size: on a busy 2-core machine that
  // takes well over the usual limit without anything hanging.
  constexpr std::chrono::seconds kWalkLimit = testing::kLongestScenarioLimit;
  static const testing::Scenario scenarios[] = {
      {"ko", [](const ScenarioContext& c, json& seen) { return layout_scenario(c, seen, "ko"); }, kWalkLimit},
      {"en", [](const ScenarioContext& c, json& seen) { return layout_scenario(c, seen, "en"); }, kWalkLimit},
      {"history-ko", [](const ScenarioContext& c, json& seen) { return history_layout_scenario(c, seen, "ko"); }},
      {"history-en", [](const ScenarioContext& c, json& seen) { return history_layout_scenario(c, seen, "en"); }},
  };
  return testing::run_scenario_child(scenarios);
});

struct SmallScreen {
  int width, height, panel;
};

void PrintTo(const SmallScreen& s, std::ostream* os) {
  *os << s.width << "x" << s.height << " less a " << s.panel << " px panel";
}

// The desktop program's scenarios on a screen of their own with a window manager.
class ManagedScreenTest : public testing::DesktopScenarioTest {
 protected:
  ManagedScreenTest() : DesktopScenarioTest(kLayoutMode) {}

  // Starts the screen (skips when its programs are not installed); after the base's SetUp.
  void start_screen(const SmallScreen& s) {
    if (IsSkipped() || HasFatalFailure()) return;
    auto screen = testing::ManagedScreen::start(s.width, s.height, s.panel);
    if (!screen.ok()) {
      if (screen.error().find("not installed") != std::string::npos) GTEST_SKIP() << screen.error();
      FAIL() << screen.error();
    }
    screen_ = std::move(screen).value();
    display_env_ = screen_->env();
  }

  std::unique_ptr<testing::ManagedScreen> screen_;
};

class SmallScreenLayout : public ManagedScreenTest, public ::testing::WithParamInterface<SmallScreen> {
 protected:
  void SetUp() override {
    ManagedScreenTest::SetUp();
    start_screen(GetParam());
  }
};

TEST_P(SmallScreenLayout, TheWindowFitsTheWorkAreaAndEveryControlOfEveryPageCanBeReached) {
  const SmallScreen s = GetParam();
  for (const char* locale : {"ko", "en"}) {
    SCOPED_TRACE(locale);
    // Each language starts from a new user's folders.
    // A web process of the last run may still be writing its shader cache there, so a
    // failure to remove is ignored; the user's own data must be gone.
    std::error_code still_busy;
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path(), still_busy);
    ASSERT_FALSE(fs::exists(dir_ / "data")) << "the last run's data folder is still there";
    auto result = run(locale);
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const json& seen = result.seen;
    ASSERT_FALSE(seen.contains("error")) << seen.dump(2);
    ASSERT_TRUE(seen.contains("geometry") && seen["geometry"].is_object()) << seen.dump(2) << result.output;
    EXPECT_EQ(seen["lang"], locale);

    // The window, frame included, lies inside the work area, which the window
    // manager made the screen less its panel.
    const json& g = seen["geometry"];
    EXPECT_EQ(g["workArea"], json::array({0, 0, s.width, s.height - s.panel}));
    const int fx = g["frame"][0], fy = g["frame"][1], fw = g["frame"][2], fh = g["frame"][3];
    EXPECT_GE(fx, 0) << g.dump();
    EXPECT_GE(fy, 0) << g.dump();
    EXPECT_LE(fx + fw, s.width) << g.dump();
    EXPECT_LE(fy + fh, s.height - s.panel) << g.dump();
    EXPECT_GT(fh, int(g["inner"][1])) << "the window manager gave the window no frame: " << g.dump();
    EXPECT_EQ(seen["window"]["innerWidth"], g["inner"][0]);
    // The user can make it as small as 800×600, to sit beside another program.
    ASSERT_TRUE(seen["shrunk"].is_array()) << seen.dump(2);
    EXPECT_LE(seen["shrunk"][0].get<int>(), 800) << seen["shrunk"];
    EXPECT_LE(seen["shrunk"][1].get<int>(), 600) << seen["shrunk"];

    for (const char* view : {"protection-empty", "history", "protection", "protection-remove", "protection-browse",
                             "protection-webdav-form", "protection-webdav", "activity", "activity-clear", "settings",
                             "settings-storage"}) {
      ASSERT_TRUE(seen["views"].contains(view)) << view << "\n" << seen.dump(2);
      const json& v = seen["views"][view];
      EXPECT_TRUE(v["problems"].empty()) << view << ": " << v["problems"].dump(2);
      EXPECT_GT(v["controls"].get<int>(), 4) << view;  // the sidebar's links and the page's own
      std::cout << "[layout " << s.width << "x" << s.height << " " << locale << "] " << view << ": "
                << v["controls"] << " controls, last " << v["last"].dump() << "\n";
    }
    EXPECT_EQ(seen["views"]["settings"]["lastClicked"], true);
  }
}

// A common laptop: 1280×800 less a 40 px panel, with a window manager.
class LaptopHistoryPage : public ManagedScreenTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ManagedScreenTest::SetUp();
    start_screen({1280, 800, 40});
  }
};

TEST_P(LaptopHistoryPage, KeepsTheTimelineInViewItsButtonsInPlaceAndNoTooltipBehindAndTellsFilesApart) {
  const std::string locale = GetParam();
  auto result = run("history-" + locale);
  json seen = testing::seen_of(result);  // not const: a key the page did not report reads as null
  ASSERT_TRUE(seen.contains("briefTimeline")) << seen.dump(2) << result.output;

  // A file with two branches: the branch box is one line and five versions or more of
  // the timeline lie above the fold.
  EXPECT_GE(seen["rowsAboveFold"].get<int>(), 5) << seen["window"] << " " << seen["branchBox"];
  EXPECT_LE(seen["branchBox"]["height"].get<int>(), 48) << seen["branchBox"];
  EXPECT_EQ(seen["branchBox"]["toggle"], json::parse(R"({"expanded": "false"})")) << "a button opens it";
  EXPECT_EQ(seen["unfolded"], json::parse(R"({"items": 2, "expanded": "true"})"));
  const std::string line = seen["branchBox"]["text"];
  EXPECT_NE(line.find("Night"), std::string::npos) << line;
  EXPECT_NE(line.find(locale == "ko" ? "흐름 2개" : "2 branches"), std::string::npos) << line;

  // Ticking one version, then a second, moves no button.
  EXPECT_GT(seen["ticked"]["buttons"].get<int>(), 5);
  EXPECT_EQ(seen["ticked"]["movedAfterOne"], json::array());
  EXPECT_EQ(seen["ticked"]["movedAfterTwo"], json::array());
  EXPECT_EQ(seen["ticked"]["compareEnabled"], true);

  // No tooltip of the webview's own (a title) that could stay behind; the page's own go
  // when the pointer leaves, when the list scrolls and on Escape.
  EXPECT_EQ(seen["titled"], 0);
  EXPECT_EQ(seen["tips"]["recentShown"], true) << seen["tips"];
  const json& tip = seen["tips"]["recentText"];
  EXPECT_TRUE(tip.is_string() && tip.get<std::string>().find("Client Work / Print") != std::string::npos)
      << seen["tips"];
  EXPECT_EQ(seen["tips"]["goneAfterLeaving"], true) << seen["tips"];
  EXPECT_EQ(seen["tips"]["pickShown"], true) << seen["tips"];
  EXPECT_EQ(seen["tips"]["keptAfterRedraw"], true) << seen["tips"];
  EXPECT_EQ(seen["tips"]["goneAfterScroll"], true) << seen["tips"];
  EXPECT_EQ(seen["tips"]["goneAfterEscape"], true) << seen["tips"];

  // The two posters show their folders, whole, in the recent files and in the search.
  const json folders = json::parse(R"([{"text": "Print", "whole": true}, {"text": "Web", "whole": true}])");
  EXPECT_EQ(seen["recentFolders"], folders);
  // Each recent file's time is shown whole, however long its reason.
  ASSERT_TRUE(seen["recentTimes"].is_array() && seen["recentTimes"].size() >= 3) << seen["recentTimes"];
  for (const json& time : seen["recentTimes"]) {
    EXPECT_EQ(time["whole"], true) << time;
    EXPECT_FALSE(time["text"].get<std::string>().empty()) << time;
  }
  EXPECT_EQ(seen["searchFolders"], folders);

  // The Word document shows the tile of its text (white ground, dark text), not the
  // clock of a picture on its way, in the recent files and in its timeline.
  for (const char* where : {"briefRecent", "briefTimeline"}) {
    const json& picture = seen[where];
    EXPECT_EQ(picture["state"], "ready") << where << " " << picture;
    EXPECT_EQ(picture["clock"], false) << where;
    if (!picture["ink"].is_object()) continue;
    EXPECT_EQ(picture["ink"]["width"], picture["ink"]["height"]) << where << ": a text tile is square";
    EXPECT_GT(picture["ink"]["white"].get<double>(), 0.6) << where;
    // A few lines of dark text on a 1280 px tile: 0.0016–0.0025 of its pixels, by which
    // version's words the tile shows (a blank tile has none).
    EXPECT_GT(picture["ink"]["dark"].get<double>(), 0.001) << where << " " << picture;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, LaptopHistoryPage, ::testing::Values("ko", "en"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Screens, SmallScreenLayout,
                         ::testing::Values(SmallScreen{1280, 800, 40}, SmallScreen{1024, 700, 0},
                                           SmallScreen{800, 600, 0}),
                         [](const ::testing::TestParamInfo<SmallScreen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace kelvo
