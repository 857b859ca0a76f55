// The quit question and the About box asked while the main window is closed (no
// process of its own runs): each is shown by a window process, the real kelvo-window,
// started for that dialog alone, never by the asking process; the question's answer
// comes back over the link (no keeps the program, yes is carried back), the process
// ends with the dialog, and a second About request while one is shown starts no second
// process. Under Xvfb, answered with the keyboard as a user does.
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "desktop_shell/menu_actions.h"
#include "shell/desktop/desktop_app.h"
#include "shell/desktop/window_process.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/process_run.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kDialogProcessMode = "dialog-window-process-scenario";

// xdotool on this process's display; its standard output.
std::string xdotool(const fs::path& scratch, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "HOME"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return testing::run_process(argv, env, scratch).out;
}

// The first visible window titled exactly `title`, or none.
std::optional<std::string> window_titled(const fs::path& scratch, const std::string& title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  std::string ids = xdotool(scratch, {"search", "--onlyvisible", "--name", pattern + "$"});
  ids = ids.substr(0, ids.find('\n'));
  if (ids.empty()) return std::nullopt;
  return ids;
}

// The process that owns the window (its _NET_WM_PID), 0 when unknown.
pid_t window_owner(const fs::path& scratch, const std::string& window) {
  const std::string pid = xdotool(scratch, {"getwindowpid", window});
  return pid.empty() ? 0 : static_cast<pid_t>(std::atol(pid.c_str()));
}

std::string program_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0; }

// Focuses the window and presses `key` in it.
void press(const fs::path& scratch, const std::string& window, const std::string& key) {
  xdotool(scratch, {"windowfocus", "--sync", window});
  xdotool(scratch, {"key", "--window", window, key});
}

// Calls `step` every 50 ms on the main loop until it returns true.
void poll(std::function<bool()> step) {
  auto* held = new std::function<bool()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 50,
      [](gpointer data) -> gboolean {
        return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

int scenario_dialogs(const ScenarioContext& context, json& seen) {
  desktop::DesktopApp app;
  desktop::WindowConfig main;
  main.label = "main";
  main.own_process = true;
  main.visible = false;  // closed: no window process runs for it
  app.add_window(main);
  int started = 0;
  app.set_window_process_launcher([&started] {
    ++started;
    return desktop::spawn_window_process("kelvon", KELVO_WINDOW_PATH);
  });
  const fs::path scratch = context.dir;
  const desktop_shell::QuitConfirmation quit = desktop_shell::quit_confirmation_texts(false);
  const desktop_shell::AboutTexts about = desktop_shell::about_texts(false, "1.2.3");
  desktop::MessageDialogOptions question{.title = quit.title,
                                         .message = quit.message,
                                         .ok_label = quit.confirm_label,
                                         .cancel_label = quit.cancel_label,
                                         .ok_is_default = true};
  std::vector<bool> answers;
  auto ask = [&] { app.confirm_over_window("main", question, [&answers](bool yes) { answers.push_back(yes); }); };
  auto show_about = [&] {
    app.show_about_over_window("main", {.title = about.title,
                                        .name = about.name,
                                        .version_line = about.version_line,
                                        .description = about.description,
                                        .close_label = about.close_label});
  };

  app.on_run_event([&](desktop::DesktopApp&, desktop::RunEventKind kind) {
    if (kind != desktop::RunEventKind::ready) return;
    int phase = 0;
    std::string window;
    pid_t owner = 0;
    ask();
    int waited = 0;
    poll([&, phase, window, owner, waited]() mutable {
      switch (phase) {
        case 0:  // the question, answered no with Escape
        case 2:  // asked again, answered yes with Enter
          if (auto found = window_titled(scratch, quit.title)) {
            window = *found;
            owner = window_owner(scratch, window);
            seen["question_shown_by"].push_back(program_of(owner));
            seen["main_window_shown"] = app.is_visible("main");
            press(scratch, window, phase == 0 ? "Escape" : "Return");
            ++phase;
          }
          return false;
        case 1:
        case 3:
          if (answers.size() < (phase == 1 ? 1u : 2u) || !process_gone(owner)) return false;
          if (phase == 1) {
            ask();
          } else {
            show_about();
          }
          ++phase;
          return false;
        case 4:  // the About box
          if (auto found = window_titled(scratch, about.title)) {
            window = *found;
            owner = window_owner(scratch, window);
            seen["about_shown_by"] = program_of(owner);
            seen["processes_before_second_about"] = started;
            show_about();  // brought to the front, not shown twice
            seen["processes_after_second_about"] = started;
            press(scratch, window, "Escape");
            ++phase;
          }
          return false;
        default:
          if (!process_gone(owner)) {
            // Pressed again while it stays: a key can reach a box being brought to the front
            // before it takes the focus.
            if (++waited % 20 == 0 && window_titled(scratch, about.title)) press(scratch, window, "Escape");
            return false;
          }
          seen["answers"] = answers;
          seen["processes"] = started;
          app.exit(0);
          return true;
      }
    });
  });
  return testing::run_app(app, context);
}

constexpr testing::Scenario kDialogProcessScenarios[] = {
    {"dialogs", scenario_dialogs},
};

const testing::ChildMode kDialogProcessChild(kDialogProcessMode,
                                             [] { return testing::run_scenario_child(kDialogProcessScenarios); });

class DialogWindowProcessTest : public testing::DesktopScenarioTest {
 protected:
  DialogWindowProcessTest() : DesktopScenarioTest(kDialogProcessMode) {}
};

TEST_F(DialogWindowProcessTest, TheQuestionAndTheAboutBoxOfAClosedWindowAreShownByAWindowProcessOfTheirOwn) {
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/install-deps.sh installs it)";
  const testing::ScenarioRun r = run("dialogs");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.seen["question_shown_by"], json({"kelvo-window", "kelvo-window"})) << r.output;
  EXPECT_EQ(r.seen["main_window_shown"], false);
  EXPECT_EQ(r.seen["answers"], json({false, true})) << r.output;
  EXPECT_EQ(r.seen["about_shown_by"], "kelvo-window") << r.output;
  EXPECT_EQ(r.seen["processes_before_second_about"], 3);
  EXPECT_EQ(r.seen["processes_after_second_about"], 3);
  EXPECT_EQ(r.seen["processes"], 3);
}

}  // namespace
}  // namespace kelvo
