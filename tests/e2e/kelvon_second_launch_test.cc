// A second launch of kelvon hands over to the running copy: the user closes the window
// (the program stays in the background, in the tray of a desktop that has one), opens
// a "kelvo://" link, and the running copy shows its window again and takes the link
// while the second process ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/tray_host.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

// The labelled entries of a fresh program's tray menu: open, status, weekly report,
// manual backup, restore, "Recent work" with "Show more", add a folder, the two pages,
// the update check and quit.
constexpr size_t kFreshTrayLabels = 12;

// Answers the quit question (the dialog titled "KELVO 종료") with its default button.
void confirm_quit_dialog(const std::vector<std::string>& env, const fs::path& scratch, const fs::path& log) {
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        dialog = e2e::visible_window("^KELVO 종료$", env, scratch).value_or("");
        return !dialog.empty();
      },
      30s))
      << "no quit question\n" << slurp(log);
  ASSERT_TRUE(wait_until(
      [&] {
        // Found again each time: under load the question may be mapped anew.
        dialog = e2e::visible_window("^KELVO 종료$", env, scratch).value_or(dialog);
        e2e::run({"xdotool", "windowfocus", "--sync", dialog}, env, scratch);
        e2e::run({"xdotool", "key", "Return"}, env, scratch);  // to the focused question
        return wait_until([&] { return !e2e::visible_window("^KELVO 종료$", env, scratch); }, 2s);
      },
      30s))
      << "the quit question stays\n" << slurp(log);
}

TEST(KelvonSecondLaunch, HandsTheLinkToTheRunningCopyWhichShowsItsWindowAgain) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  // A desktop with a tray to come back from.
  auto tray_host = e2e::TrayHost::start();
  if (!tray_host.ok()) GTEST_SKIP() << tray_host.error();
  env.push_back((*tray_host)->env());
  const fs::path scratch = home.path() / "xdotool.txt";

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = e2e::visible_window("^KELVO$", env, scratch).value_or("");
        return !window.empty();
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);
  // The icon registers with the tray host on its own time, around the window's showing.
  ASSERT_TRUE((*tray_host)->wait_for_registration(60s)) << "no tray icon\n" << slurp(log);

  // Closing the window, as its close button does, only hides it.
  ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
  ASSERT_TRUE(wait_until([&] { return !e2e::visible_window("^KELVO$", env, scratch); }, 30s))
      << "the window is still shown\n" << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);

  const fs::path second_log = home.path() / "second.log";
  EXPECT_EQ(e2e::run({KELVON_PATH, "kelvo://open?x=1"}, env, second_log, 60s), 0) << slurp(second_log);
  EXPECT_TRUE(wait_until([&] { return e2e::visible_window("^KELVO$", env, scratch).has_value(); }, 30s))
      << "the window did not come back\n" << slurp(log);
  EXPECT_TRUE(wait_until([&] { return slurp(log).find("[deep-link] received 1 url(s)") != std::string::npos; }, 30s))
      << slurp(log);
  EXPECT_TRUE(kelvon.running());
  // The link itself (it may carry a code) is written nowhere.
  EXPECT_EQ(slurp(log).find("open?x=1"), std::string::npos) << slurp(log);
  EXPECT_EQ(slurp(second_log).find("open?x=1"), std::string::npos) << slurp(second_log);

  // The tray icon's menu, in the interface language (Korean by default): its Quit asks
  // first (the program keeps running meanwhile) and ends the program once confirmed.
  std::map<std::string, int> items;
  EXPECT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).size() == kFreshTrayLabels; }, 30s))
      << slurp(log);
  ASSERT_TRUE(items.contains("KELVO 열기") && items.contains("종료") && items.contains("주간 보호 리포트 보기…"))
      << slurp(log);
  ASSERT_TRUE((*tray_host)->click(items.at("종료")));
  confirm_quit_dialog(env, scratch, log);
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "Quit did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0);
}

// Without a tray to come back from, closing the window ends the program.
TEST(KelvonWithoutTray, ClosingTheWindowQuits) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());  // no session bus
  const fs::path scratch = home.path() / "xdotool.txt";

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = e2e::visible_window("^KELVO$", env, scratch).value_or("");
        return !window.empty();
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);
  ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "kelvon still runs\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0) << slurp(log);
}

// The menu bar's Ctrl+Q hides the window while a tray can bring it back; the tray's
// "Open KELVO" shows it again (its Quit: KelvonSecondLaunch).
TEST(KelvonWithTray, CtrlQHidesTheWindowAndTheTrayBringsItBack) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  auto tray_host = e2e::TrayHost::start();
  if (!tray_host.ok()) GTEST_SKIP() << tray_host.error();
  env.push_back((*tray_host)->env());
  const fs::path scratch = home.path() / "xdotool.txt";

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = e2e::visible_window("^KELVO$", env, scratch).value_or("");
        return !window.empty();
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);
  // The icon registers with the tray host on its own time, around the window's showing.
  ASSERT_TRUE((*tray_host)->wait_for_registration(60s)) << "no tray icon\n" << slurp(log);
  ASSERT_TRUE(wait_until([&] { return !(*tray_host)->menu_items().empty(); }, 30s)) << "no tray menu\n" << slurp(log);
  EXPECT_TRUE(wait_until(
      [&] {
        e2e::run({"xdotool", "windowfocus", "--sync", window}, env, scratch);
        e2e::run({"xdotool", "key", "--window", window, "ctrl+q"}, env, scratch);
        return wait_until([&] { return !e2e::visible_window("^KELVO$", env, scratch); }, 2s);
      },
      30s))
      << "Ctrl+Q did not hide the window\n" << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);

  // Under load a Ctrl+Q sent again above may still be on its way and hide the window
  // once more: the tray's entry is chosen until the window shows.
  EXPECT_TRUE(wait_until(
      [&] {
        std::map<std::string, int> items = (*tray_host)->menu_items();
        if (!items.contains("KELVO 열기") || !(*tray_host)->click(items.at("KELVO 열기"))) return false;
        return wait_until([&] { return e2e::visible_window("^KELVO$", env, scratch).has_value(); }, 5s);
      },
      60s))
      << "the tray did not bring the window back\n" << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
}

// Without a tray to come back from, Ctrl+Q ends the program as closing the window does.
TEST(KelvonWithoutTray, CtrlQQuits) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());  // no session bus
  const fs::path scratch = home.path() / "xdotool.txt";

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = e2e::visible_window("^KELVO$", env, scratch).value_or("");
        return !window.empty();
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);
  EXPECT_TRUE(wait_until(
      [&] {
        e2e::run({"xdotool", "windowfocus", "--sync", window}, env, scratch);
        e2e::run({"xdotool", "key", "--window", window, "ctrl+q"}, env, scratch);
        return wait_until([&] { return !kelvon.running(); }, 2s);
      },
      30s))
      << "Ctrl+Q did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0);
  EXPECT_NE(slurp(log).find("[kelvon] no tray host on the session bus"), std::string::npos) << slurp(log);
}

}  // namespace
}  // namespace kelvo
