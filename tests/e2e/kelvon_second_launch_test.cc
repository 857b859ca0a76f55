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

  // The tray icon offers the window and quitting, in the interface language (Korean
  // by default); its Quit ends the program.
  std::map<std::string, int> items;
  EXPECT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).size() == 2; }, 30s)) << slurp(log);
  ASSERT_EQ(items.size(), 2u) << slurp(log);
  ASSERT_TRUE(items.contains("KELVO 열기") && items.contains("종료")) << slurp(log);
  ASSERT_TRUE((*tray_host)->click(items.at("종료")));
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

// Ctrl+Q in the window ends the program, tray or not.
TEST(KelvonWithTray, CtrlQInTheWindowQuits) {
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
  // The icon registers with the tray host on its own time, after the window shows.
  ASSERT_TRUE(wait_until([&] { return !(*tray_host)->menu_items().empty(); }, 30s)) << "no tray icon\n" << slurp(log);
  EXPECT_TRUE(wait_until(
      [&] {
        e2e::run({"xdotool", "windowfocus", "--sync", window}, env, scratch);
        e2e::run({"xdotool", "key", "--window", window, "ctrl+q"}, env, scratch);
        return wait_until([&] { return !kelvon.running(); }, 2s);
      },
      30s))
      << "Ctrl+Q did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0);
}

}  // namespace
}  // namespace kelvo
