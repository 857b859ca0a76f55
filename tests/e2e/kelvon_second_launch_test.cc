// A second launch of kelvon hands over to the running copy: the user closes the window
// (the program stays in the background, with or without a tray), opens a "kelvo://"
// link or the launcher, and the running copy shows its window again (taking the link)
// while the second process ends. Without a tray the first close says, once, that the
// program goes on; every quit (Ctrl+Q, the tray) asks first and then ends it.
#include <gtest/gtest.h>

#include <algorithm>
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

// The labelled entries of a fresh program's tray menu: open, status, the week report,
// manual backup, restore, "Recent work" with "Show more", add a folder, the two pages,
// the update check and quit.
constexpr size_t kFreshTrayLabels = 12;

// Answers the quit question (the dialog titled "KELVO를 끝낼까요?") with its default button.
void confirm_quit_dialog(const std::vector<std::string>& env, const fs::path& scratch, const fs::path& log) {
  std::string dialog;
  ASSERT_TRUE(wait_until(
      [&] {
        dialog = e2e::visible_window("^KELVO를 끝낼까요\\?$", env, scratch).value_or("");
        return !dialog.empty();
      },
      30s))
      << "no quit question\n" << slurp(log);
  ASSERT_TRUE(wait_until(
      [&] {
        // Found again each time: under load the question may be mapped anew.
        dialog = e2e::visible_window("^KELVO를 끝낼까요\\?$", env, scratch).value_or(dialog);
        e2e::run({"xdotool", "windowfocus", "--sync", dialog}, env, scratch);
        e2e::run({"xdotool", "key", "Return"}, env, scratch);  // to the focused question
        return wait_until([&] { return !e2e::visible_window("^KELVO를 끝낼까요\\?$", env, scratch); }, 2s);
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
  // A routine line: in the diagnostic log, not on standard error.
  const fs::path diagnostics = home.path() / "data/app.kelvo.desktop/KELVO/Logs/diagnostics.log";
  EXPECT_TRUE(wait_until(
      [&] { return slurp(diagnostics).find("[deep-link] received 1 url(s)") != std::string::npos; }, 30s))
      << slurp(diagnostics) << "\n" << slurp(log);
  EXPECT_EQ(slurp(log).find("[deep-link]"), std::string::npos) << slurp(log);
  EXPECT_TRUE(kelvon.running());
  // The link itself (it may carry a code) is written nowhere.
  EXPECT_EQ(slurp(log).find("open?x=1"), std::string::npos) << slurp(log);
  EXPECT_EQ(slurp(diagnostics).find("open?x=1"), std::string::npos) << slurp(diagnostics);
  EXPECT_EQ(slurp(second_log).find("open?x=1"), std::string::npos) << slurp(second_log);

  // The tray icon's menu, in the interface language (Korean by default): its Quit asks
  // first (the program keeps running meanwhile) and ends the program once confirmed.
  std::map<std::string, int> items;
  EXPECT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).size() == kFreshTrayLabels; }, 30s))
      << slurp(log);
  ASSERT_TRUE(items.contains("KELVO 열기") && items.contains("종료") && items.contains("수동 백업…"))
      << slurp(log);
  ASSERT_TRUE((*tray_host)->click(items.at("종료")));
  confirm_quit_dialog(env, scratch, log);
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "Quit did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0);
}

constexpr const char* kNotificationServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The titles of the notifications the server was sent, in order.
std::vector<std::string> notification_titles(const testing::BusService& server) {
  std::vector<std::string> titles;
  for (const auto& call : server.calls()) {
    if (call.method != "Notify") continue;
    const gchar* summary = nullptr;
    g_variant_get_child(call.parameters.get(), 3, "&s", &summary);
    titles.emplace_back(summary != nullptr ? summary : "");
  }
  return titles;
}

// A default GNOME desktop: a session bus with a notification server and no tray host.
// Closing the window leaves the program protecting; the first close says so, the
// launcher brings the window back every time, and only a confirmed Ctrl+Q ends it.
TEST(KelvonWithoutTray, ClosingTheWindowKeepsItRunningAndTheLauncherBringsItBack) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  auto bus = testing::PrivateBus::start();
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  env.push_back((*bus)->env());
  auto server = testing::BusService::start(
      (*bus)->address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationServerXml,
      [](const testing::BusService::Call& call) -> GVariant* {
        if (call.method == "GetCapabilities") return g_variant_new("(@as)", g_variant_new_strv(nullptr, 0));
        if (call.method == "Notify") return g_variant_new("(u)", 7u);
        if (call.method == "GetServerInformation") return g_variant_new("(ssss)", "test", "kelvo", "1", "1.2");
        return nullptr;
      });
  ASSERT_TRUE(server.ok()) << server.error();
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
  ASSERT_TRUE(wait_until([&] { return slurp(log).find("[kelvon] no tray host on the session bus") != std::string::npos; },
                         60s))
      << slurp(log);

  for (int close = 1; close <= 2; ++close) {
    SCOPED_TRACE("close " + std::to_string(close));
    ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
    ASSERT_TRUE(wait_until([&] { return !e2e::visible_window("^KELVO$", env, scratch); }, 30s))
        << "the window is still shown\n" << slurp(log);
    if (close == 1) {
      EXPECT_TRUE((*server)->wait_for([](const auto& calls) {
        return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.method == "Notify"; });
      })) << "no notice\n" << slurp(log);
    }
    EXPECT_TRUE(kelvon.running()) << slurp(log);
    // The launcher starts kelvon again, which hands over and ends.
    const fs::path second_log = home.path() / ("launch-" + std::to_string(close) + ".log");
    EXPECT_EQ(e2e::run({KELVON_PATH}, env, second_log, 60s), 0) << slurp(second_log);
    EXPECT_TRUE(wait_until(
        [&] {
          window = e2e::visible_window("^KELVO$", env, scratch).value_or("");
          return !window.empty();
        },
        30s))
        << "the window did not come back\n" << slurp(log);
  }
  EXPECT_EQ(notification_titles(**server), std::vector<std::string>{"KELVO가 계속 파일을 보호하고 있어요"})
      << "one notice, at the first close";

  EXPECT_TRUE(wait_until(
      [&] {
        e2e::run({"xdotool", "windowfocus", "--sync", window}, env, scratch);
        e2e::run({"xdotool", "key", "--window", window, "ctrl+q"}, env, scratch);
        return wait_until([&] { return e2e::visible_window("^KELVO를 끝낼까요\\?$", env, scratch).has_value(); }, 2s);
      },
      30s))
      << "Ctrl+Q did not ask\n" << slurp(log);
  EXPECT_TRUE(kelvon.running()) << "asking ends nothing\n" << slurp(log);
  confirm_quit_dialog(env, scratch, log);
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "kelvon still runs\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0) << slurp(log);
}

// With a tray, Ctrl+Q asks as well and ends the program once confirmed; it never only
// hides the window.
TEST(KelvonWithTray, CtrlQAsksAndQuits) {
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
  ASSERT_TRUE((*tray_host)->wait_for_registration(60s)) << "no tray icon\n" << slurp(log);
  EXPECT_TRUE(wait_until(
      [&] {
        e2e::run({"xdotool", "windowfocus", "--sync", window}, env, scratch);
        e2e::run({"xdotool", "key", "--window", window, "ctrl+q"}, env, scratch);
        return wait_until([&] { return e2e::visible_window("^KELVO를 끝낼까요\\?$", env, scratch).has_value(); }, 2s);
      },
      30s))
      << "Ctrl+Q did not ask\n" << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
  confirm_quit_dialog(env, scratch, log);
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "Ctrl+Q did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0);
}

}  // namespace
}  // namespace kelvo
