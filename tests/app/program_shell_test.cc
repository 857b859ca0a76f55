// The desktop program's shell on a real DesktopApp (under Xvfb, in a child process):
// the menu bar and the tray menu built at setup, both rebuilt in English after
// set_ui_locale, the tray refreshed after add_drive, and the tray's quit that asks
// first and ends the program with 0; closing the main window, which follows where the
// tray icon stands with the tray host.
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
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/dialogs.h"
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

// The shell of a program with a scripted tray icon and the main window's close requests
// wired as the program wires them; `steps` runs on the main loop once setup is done.
int run_close_scenario(const ScenarioContext& context,
                       std::function<std::function<bool()>(desktop::DesktopApp&, desktop::RecordingTrayBackend&)> steps) {
  desktop::DesktopApp app(desktop::DesktopAppConfig{});
  app.add_window(testing::probe_window("main", "about:blank", false));
  auto tray = std::make_shared<desktop::RecordingTrayBackend>();
  ProgramShell shell(app, ProgramShell::Options{tray});
  app.on_setup([&](desktop::DesktopApp&) { return shell.install(nullptr); });
  app.on_window_event([&](desktop::DesktopApp&, desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEventKind::close_requested && event.label == "main") shell.close_main_window(event);
  });
  app.on_run_event([&](desktop::DesktopApp&, desktop::RunEventKind kind) {
    if (kind == desktop::RunEventKind::ready) shell_poll(steps(app, *tray));
  });
  return testing::run_app(app, context);
}

void close_main(desktop::DesktopApp& app) { gtk_window_close(GTK_WINDOW(app.native_window("main"))); }

// While the icon is being registered, once it is and once it registers after a failure,
// closing the main window hides it; without an icon closing it ends the program.
int scenario_close_follows_the_icon(const ScenarioContext& context, json& seen) {
  return run_close_scenario(context, [&seen](desktop::DesktopApp& app, desktop::RecordingTrayBackend& tray) {
    int phase = 0;
    return std::function<bool()>([&app, &tray, &seen, phase]() mutable {
      if (phase == 0) {  // the icon is still pending
        close_main(app);
        phase = 1;
      } else if (phase == 1) {
        if (app.is_visible("main")) return false;
        seen["hidden_while_pending"] = true;
        app.show("main");
        phase = 2;
      } else if (phase == 2) {
        if (!app.is_visible("main")) return false;
        // Shown again: the failure that follows leaves it to the user.
        tray.report(desktop::TrayRegistration::failed);
        tray.report(desktop::TrayRegistration::registered);
        close_main(app);
        phase = 3;
      } else if (phase == 3) {
        if (app.is_visible("main")) return false;
        seen["hidden_once_registered"] = true;
        app.show("main");
        phase = 4;
      } else if (phase == 4) {
        if (!app.is_visible("main")) return false;
        tray.report(desktop::TrayRegistration::no_host);
        close_main(app);  // the program ends with 0
        return true;
      }
      return false;
    });
  });
}

// A window hidden while the icon was pending: when the icon then cannot be registered,
// nothing could bring the window back, so the program ends.
int scenario_hidden_before_a_failed_icon(const ScenarioContext& context, json& seen) {
  return run_close_scenario(context, [&seen](desktop::DesktopApp& app, desktop::RecordingTrayBackend& tray) {
    int phase = 0;
    return std::function<bool()>([&app, &tray, &seen, phase]() mutable {
      if (phase == 0) {
        close_main(app);
        phase = 1;
        return false;
      }
      if (app.is_visible("main")) return false;
      seen["hidden_while_pending"] = true;
      tray.report(desktop::TrayRegistration::failed);  // the program ends with 0
      return true;
    });
  });
}

constexpr testing::Scenario kProgramShellScenarios[] = {
    {"program-shell", scenario_program_shell},
    {"close-follows-the-icon", scenario_close_follows_the_icon},
    {"hidden-before-a-failed-icon", scenario_hidden_before_a_failed_icon},
};

const testing::ChildMode kProgramShellChild(kProgramShellMode,
                                            [] { return testing::run_scenario_child(kProgramShellScenarios); });

class ProgramShellTest : public testing::DesktopScenarioTest {
 protected:
  ProgramShellTest() : DesktopScenarioTest(kProgramShellMode) {}
};

TEST_F(ProgramShellTest, MenusFollowTheLanguageAndTheTrayQuitsOnlyWhenConfirmed) {
  const testing::ScenarioRun r = run("program-shell");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["bar_at_setup"], json::parse(R"(["KELVO","파일","편집","보기","윈도우"])")) << r.seen.dump();
  EXPECT_EQ(r.seen["tray_at_setup"],
            json::parse(R"(["KELVO 열기","0개 파일 보호 중","주간 보호 리포트 보기…","수동 백업…","복구하기…","최근 작업",
                            "> 더 보기","보호 폴더 추가…","보호 & 되돌리기","설정","업데이트 확인…","종료"])"));
  EXPECT_EQ(r.seen["bar_in_english"], json::parse(R"(["KELVO","File","Edit","View","Window"])"));
  EXPECT_EQ(r.seen["tray_after_drive"],
            json::parse(R"(["Open KELVO","0 files protected","Weekly protection report…","Manual backup…","Restore…",
                            "Recent work","> Show more","Add protected folder…","Open protected folder","> Work",
                            "Protect & History","Settings","Check for Updates…","Quit"])"));
  EXPECT_EQ(r.seen["quit_cancelled"], true);
  EXPECT_EQ(r.seen["requests_after_cancel"], 1) << "cancelling kept the program running";
  EXPECT_EQ(r.seen["question"],
            json::parse(R"(["Quit KELVO","Quitting KELVO stops background protection.\nQuit anyway?","Quit","Cancel",true])"));
}

TEST_F(ProgramShellTest, ClosingTheMainWindowHidesItOnlyWhileTheTrayIconCanBringItBack) {
  const testing::ScenarioRun r = run("close-follows-the-icon");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["hidden_while_pending"], true) << r.output;
  EXPECT_EQ(r.seen["hidden_once_registered"], true) << r.output;
  EXPECT_NE(r.output.find("[kelvon] no tray host on the session bus"), std::string::npos) << r.output;
}

TEST_F(ProgramShellTest, AWindowHiddenBeforeTheIconEndsTheProgramWhenTheIconFails) {
  const testing::ScenarioRun r = run("hidden-before-a-failed-icon");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["hidden_while_pending"], true) << r.output;
  EXPECT_NE(r.output.find("no tray icon to bring it back"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace kelvo
