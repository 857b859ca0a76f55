// The desktop program's shell on a real DesktopApp (under Xvfb, in a child process):
// the menu bar and the tray menu built at setup, both rebuilt in English after
// set_ui_locale, the tray refreshed after add_drive; quitting from the menu bar and
// from the tray, each asking first and ending the program with 0 only when confirmed;
// closing the main window, which only hides it whatever the tray host does, with a
// notification the first time ever.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "app/command_registry.h"
#include "app/program_tray.h"
#include "base/json.h"
#include "core/command_table.h"
#include "desktop_shell/menu_actions.h"
#include "history/versions/timeline_events.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
#include "shell/desktop/notifications.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "watch/save_conflicts.h"

namespace kelvo {
namespace {

using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kProgramShellMode = "program-shell-scenario";

std::vector<std::string> shell_menu_bar_titles(desktop::DesktopApp& app) {
  std::vector<std::string> titles;
  GList* box = gtk_container_get_children(GTK_CONTAINER(app.native_content_box("main")));
  GtkWidget* bar = box ? GTK_WIDGET(box->data) : nullptr;
  g_list_free(box);
  if (bar == nullptr || !GTK_IS_MENU_BAR(bar)) return titles;
  GList* tops = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = tops; t != nullptr; t = t->next) {
    titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(t->data)));
  }
  g_list_free(tops);
  return titles;
}

// The labels of the top level of a tray menu and of its submenus, in order.
std::vector<std::string> shell_tray_labels(const std::vector<desktop::MenuItem>& items) {
  std::vector<std::string> labels;
  for (const auto& item : items) {
    if (item.kind == desktop::MenuItemKind::separator) continue;
    labels.push_back(item.label);
    for (const auto& child : item.children) labels.push_back("> " + child.label);
  }
  return labels;
}

// Calls `step` every 50 ms on the main loop until it returns true.
void shell_poll(std::function<bool()> step) {
  auto* held = new std::function<bool()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

int scenario_program_shell(const ScenarioContext& context, json& seen) {
  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  dialogs->answer_message(false);  // the first quit is cancelled
  dialogs->answer_message(true);
  desktop::DesktopAppConfig config;
  config.services.dialogs = dialogs;
  desktop::DesktopApp app(config);
  desktop::WindowConfig main = testing::probe_window("main", "about:blank", false);
  main.menu_bar = true;
  app.add_window(main);

  const std::filesystem::path root = context.dir / "root";
  std::filesystem::create_directories(root / "work");
  auto state = make_app_state(root);
  watch::install_pending_save_conflict_slot(*state->services);
  auto tray = std::make_shared<desktop::RecordingTrayBackend>();
  ProgramShell shell(app, ProgramShell::Options{tray});
  shell.connect(*state->services);
  const CommandTable table = make_command_table();
  CommandEnv env;
  env.state = state;
  env.app = app.handle();
  env.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  auto call = [&](const std::string& name, json args) {
    std::string answer;
    dispatch_command(table, env, Invocation{name, std::move(args), [&](CommandReply r) { answer = r.json; }});
    return answer;
  };

  app.on_setup([&](desktop::DesktopApp&) { return shell.install(state); });
  app.on_menu_event([&](desktop::DesktopApp&, std::string_view id) { shell.handle_menu_event(id); });
  app.on_run_event([&](desktop::DesktopApp&, desktop::RunEventKind kind) {
    if (kind != desktop::RunEventKind::ready) return;
    seen["bar_at_setup"] = shell_menu_bar_titles(app);
    seen["tray_at_setup"] = shell_tray_labels(tray->menu);
    int phase = -1;
    shell_poll([&, phase]() mutable {
      // A request while a refresh runs is dropped: each change waits for the last
      // refresh to be applied (the icon's creation set the first menu).
      if (phase == -1) {
        if (tray->menu_sets < 2) return false;
        call("set_ui_locale", {{"locale", "en"}});
        phase = 0;
        return false;
      }
      if (phase == 0) {
        const std::vector<std::string> titles = shell_menu_bar_titles(app);
        if (titles.size() != 5 || titles[1] != "File") return false;
        if (tray->menu.empty() || tray->menu.front().label != "Open KELVO") return false;
        seen["bar_in_english"] = shell_menu_bar_titles(app);
        call("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", (root / "work").string()}}}});
        phase = 1;
        return false;
      }
      if (phase == 1) {
        const auto labels = shell_tray_labels(tray->menu);
        if (std::find(labels.begin(), labels.end(), "Open protected folder") == labels.end()) return false;
        seen["tray_after_drive"] = labels;
        seen["quit_cancelled"] = tray->choose("tray_quit");
        seen["requests_after_cancel"] = dialogs->requests().size();
        phase = 2;
        return false;
      }
      const auto& asked = dialogs->requests().front().message;
      seen["question"] = {asked.title, asked.message, asked.ok_label, asked.cancel_label, asked.ok_is_default};
      tray->choose("tray_quit");  // confirmed: the loop ends with 0
      return true;
    });
  });
  return testing::run_app(app, context);
}

// The shell of a program with a scripted tray icon, recorded notifications and scripted
// quit answers, the main window's close requests wired as the program wires them;
// `steps` runs on the main loop once setup is done.
struct CloseRig {
  desktop::DesktopApp& app;
  desktop::RecordingTrayBackend& tray;
  desktop::RecordingNotificationBackend& notices;
  desktop::ScriptedDialogBackend& dialogs;
};

int run_close_scenario(const ScenarioContext& context, std::vector<bool> quit_answers,
                       std::function<std::function<bool()>(CloseRig&)> steps) {
  auto notices = std::make_shared<desktop::RecordingNotificationBackend>();
  auto dialogs = std::make_shared<desktop::ScriptedDialogBackend>();
  for (bool answer : quit_answers) dialogs->answer_message(answer);
  desktop::DesktopAppConfig config;
  config.services.notifications = notices;
  config.services.dialogs = dialogs;
  desktop::DesktopApp app(config);
  app.add_window(testing::probe_window("main", "about:blank", false));
  auto tray = std::make_shared<desktop::RecordingTrayBackend>();
  // Kept between the runs of a test, as the local application data folder is.
  ProgramShell shell(app, ProgramShell::Options{tray, context.dir / "local-state"});
  CloseRig rig{app, *tray, *notices, *dialogs};
  app.on_setup([&](desktop::DesktopApp&) { return shell.install(nullptr); });
  app.on_menu_event([&](desktop::DesktopApp&, std::string_view id) { shell.handle_menu_event(id); });
  app.on_window_event([&](desktop::DesktopApp&, desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEventKind::close_requested && event.label == "main") shell.close_main_window(event);
  });
  app.on_run_event([&](desktop::DesktopApp&, desktop::RunEventKind kind) {
    if (kind == desktop::RunEventKind::ready) shell_poll(steps(rig));
  });
  return testing::run_app(app, context);
}

void close_main(desktop::DesktopApp& app) { gtk_window_close(GTK_WINDOW(app.native_window("main"))); }

json notice_list(const desktop::RecordingNotificationBackend& notices) {
  json list = json::array();
  for (const auto& n : notices.shown()) list.push_back({n.title, n.body});
  return list;
}

// While the icon is being registered, without a tray host and once the icon is
// registered, closing the main window hides it and the program goes on; the notice
// comes with the first close only. The menu bar's quit then ends the program.
int scenario_close_keeps_running(const ScenarioContext& context, json& seen) {
  return run_close_scenario(context, {true}, [&seen](CloseRig& rig) {
    int phase = 0;
    const desktop::TrayRegistration before[] = {desktop::TrayRegistration::pending,
                                                desktop::TrayRegistration::no_host,
                                                desktop::TrayRegistration::registered};
    return std::function<bool()>([&rig, &seen, phase, before]() mutable {
      const int round = phase / 2;
      if (round == 3) {
        seen["notices"] = notice_list(rig.notices);
        rig.app.dispatch_menu_event("app_quit");  // confirmed: the loop ends with 0
        return true;
      }
      if (phase % 2 == 0) {
        if (!rig.app.is_visible("main")) return false;
        if (round > 0) rig.tray.report(before[round]);
        close_main(rig.app);
        ++phase;
        return false;
      }
      if (rig.app.is_visible("main") || !rig.app.has_window("main")) return false;
      seen["hidden"].push_back(round);
      rig.app.show("main");
      ++phase;
      return false;
    });
  });
}

// Each quit entry asks; a cancelled question leaves the program running, a second
// request while the question is open adds none, a confirmed one ends it with 0.
int scenario_quit_asks(const ScenarioContext& context, json& seen, const char* entry) {
  return run_close_scenario(context, {false, true}, [&seen, entry](CloseRig& rig) {
    int phase = 0;
    return std::function<bool()>([&rig, &seen, entry, phase]() mutable {
      if (phase == 0) {
        rig.app.dispatch_menu_event(entry);  // cancelled
        phase = 1;
        return false;
      }
      if (phase == 1) {
        seen["running_after_cancel"] = rig.app.has_window("main") && rig.app.is_visible("main");
        seen["asked_after_cancel"] = rig.dialogs.requests().size();
        const auto& asked = rig.dialogs.requests().front().message;
        seen["question"] = {asked.title, asked.message, asked.ok_label, asked.cancel_label, asked.ok_is_default};
        seen["notices"] = notice_list(rig.notices);
        phase = 2;
        return false;
      }
      rig.app.dispatch_menu_event(entry);  // confirmed: the loop ends with 0
      return true;
    });
  });
}

int scenario_quit_from_menu_bar(const ScenarioContext& context, json& seen) {
  return scenario_quit_asks(context, seen, "app_quit");
}
int scenario_quit_from_tray(const ScenarioContext& context, json& seen) {
  return scenario_quit_asks(context, seen, "tray_quit");
}

constexpr testing::Scenario kProgramShellScenarios[] = {
    {"program-shell", scenario_program_shell},
    {"close-keeps-running", scenario_close_keeps_running},
    {"quit-from-menu-bar", scenario_quit_from_menu_bar},
    {"quit-from-tray", scenario_quit_from_tray},
};

const testing::ChildMode kProgramShellChild(kProgramShellMode,
                                            [] { return testing::run_scenario_child(kProgramShellScenarios); });

class ProgramShellTest : public testing::DesktopScenarioTest {
 protected:
  ProgramShellTest() : DesktopScenarioTest(kProgramShellMode) {}
};

// The tray follows every change of a file's timeline but the thumbnails attached, and
// no other event.
TEST(ProgramTray, TheMenuFollowsTimelineChangesButNotThumbnailsAttached) {
  EXPECT_TRUE(tray_follows_event(history::kHistoryTimelineChangedEvent, "{}"));
  EXPECT_FALSE(tray_follows_event(history::kHistoryTimelineChangedEvent, history::kThumbnailsAttachedPayload));
  EXPECT_FALSE(tray_follows_event("history:capture-progress", "{}"));
}

TEST_F(ProgramShellTest, MenusFollowTheLanguageAndTheTrayQuitsOnlyWhenConfirmed) {
  const testing::ScenarioRun r = run("program-shell");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["bar_at_setup"], json::parse(R"(["KELVO","파일","편집","보기","윈도우"])")) << r.seen.dump();
  EXPECT_EQ(r.seen["tray_at_setup"],
            json::parse(R"(["KELVO 열기","보호하고 있는 폴더가 없어요: 폴더를 추가하거나 다시 시작해 주세요","주간 보호 리포트 보기…","수동 백업…","복구하기…","최근 작업",
                            "> 더 보기","보호 폴더 추가…","보호 & 기록","설정","업데이트 확인","종료"])"));
  EXPECT_EQ(r.seen["bar_in_english"], json::parse(R"(["KELVO","File","Edit","View","Window"])"));
  // The drive is added, not protecting yet: the status line says so.
  EXPECT_EQ(r.seen["tray_after_drive"],
            json::parse(R"(["Open KELVO","No folder is being protected: add or resume one","Weekly protection report…","Manual backup…","Restore…",
                            "Recent work","> Show more","Add protected folder…","Open protected folder","> Work",
                            "Protection & History","Settings","Check for updates","Quit"])"));
  EXPECT_EQ(r.seen["quit_cancelled"], true);
  EXPECT_EQ(r.seen["requests_after_cancel"], 1) << "cancelling kept the program running";
  EXPECT_EQ(r.seen["question"], json({desktop_shell::quit_confirmation_texts(true).title,
                                      desktop_shell::quit_confirmation_texts(true).message, "Quit", "Cancel", true}));
}

TEST_F(ProgramShellTest, ClosingTheMainWindowNeverEndsTheProgramAndSaysSoTheFirstTimeOnly) {
  const std::vector<testing::ScenarioRun> runs = run_in_turn({"close-keeps-running", "close-keeps-running"});
  ASSERT_EQ(runs.size(), 2u);
  for (const testing::ScenarioRun& r : runs) {
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.seen["hidden"], json::parse("[0,1,2]")) << r.output;
  }
  // The first close ever, while the icon was still pending: the launcher only.
  EXPECT_EQ(runs[0].seen["notices"],
            json::parse(R"([["KELVO가 계속 파일을 보호하고 있어요",
                             "창을 닫아도 저장할 때마다 버전이 남아요. 앱 목록에서 KELVO를 다시 열 수 있어요."]])"));
  EXPECT_EQ(runs[1].seen["notices"], json::array()) << "shown once, not at every start";
  EXPECT_NE(runs[0].output.find("[kelvon] no tray host on the session bus"), std::string::npos) << runs[0].output;
}

TEST_F(ProgramShellTest, EveryQuitEntryAsksAndEndsTheProgramOnlyWhenConfirmed) {
  for (const char* scenario : {"quit-from-menu-bar", "quit-from-tray"}) {
    const testing::ScenarioRun r = run(scenario);
    EXPECT_EQ(r.exit_code, 0) << scenario << r.output;
    EXPECT_EQ(r.seen["running_after_cancel"], true) << scenario;
    EXPECT_EQ(r.seen["asked_after_cancel"], 1) << scenario;
    EXPECT_EQ(r.seen["question"][0], "KELVO를 끝낼까요?") << scenario;
    EXPECT_EQ(r.seen["question"][2], "종료") << scenario;
    EXPECT_EQ(r.seen["question"][3], "취소") << scenario;
    EXPECT_EQ(r.seen["notices"], json::array()) << scenario;
  }
}

}  // namespace
}  // namespace kelvo
