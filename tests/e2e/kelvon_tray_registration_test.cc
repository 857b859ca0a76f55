// The tray icon at start-up: every start of kelvon on a desktop with a tray host puts
// its icon there, also on a loaded machine (the indicator library alone misses some);
// and a kelvon whose icon no tray host took goes on when its window is closed, the
// launcher bringing the window back.
#include <gtest/gtest.h>

#include <memory>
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

TEST(KelvonTrayRegistration, EveryStartPutsTheIconInTheTray) {
  if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  testing::TempFolder home;
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());

  constexpr int kStarts = 20;
  for (int start = 1; start <= kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // A desktop session of its own for each start, its tray host already running.
    auto tray_host = e2e::TrayHost::start();
    if (!tray_host.ok()) GTEST_SKIP() << tray_host.error();
    std::vector<std::string> start_env = env;
    start_env.push_back((*tray_host)->env());
    const fs::path log = home.path() / ("kelvon-" + std::to_string(start) + ".log");

    e2e::Child kelvon({KELVON_PATH}, start_env, log);
    ASSERT_TRUE(kelvon.started());
    ASSERT_TRUE((*tray_host)->wait_for_registration(90s)) << "the icon did not register\n" << slurp(log);
    // The host reads the icon's menu from the program (its layout may follow the
    // registration, as a host learns from the menu's own update signal).
    std::map<std::string, int> items;
    EXPECT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).contains("종료"); }, 30s))
        << items.size() << " menu items\n" << slurp(log);
    EXPECT_TRUE(kelvon.running()) << slurp(log);
    kelvon.stop();
  }
}

// A desktop session whose tray cannot take the icon, and what kelvon says of it.
struct NoIconCase {
  const char* name;
  bool tray_host;       // a watcher on the bus (that never answers a registration)
  const char* message;  // kelvon's word that the launcher brings a closed window back
};

TEST(KelvonTrayRegistration, WithoutARegisteredIconClosingTheWindowLeavesItRunning) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  const NoIconCase cases[] = {
      {"a session bus without a tray host", false,
       "[kelvon] no tray host on the session bus: the launcher brings a closed window back"},
      {"a tray host that never answers", true,
       "[kelvon] the tray host did not take the tray icon: the launcher brings a closed window back"},
  };
  for (const NoIconCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder home;
    const fs::path log = home.path() / "kelvon.log";
    const fs::path tools_log = home.path() / "tools.log";
    auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
    ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
    std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
    std::unique_ptr<testing::PrivateBus> bus;
    std::unique_ptr<e2e::TrayHost> tray_host;
    if (c.tray_host) {
      auto started = e2e::TrayHost::start(e2e::TrayHost::Registrations::unanswered);
      if (!started.ok()) GTEST_SKIP() << started.error();
      tray_host = std::move(started).value();
      env.push_back(tray_host->env());
    } else {
      auto started = testing::PrivateBus::start();
      if (!started.ok()) GTEST_SKIP() << started.error();
      bus = std::move(started).value();
      env.push_back(bus->env());
    }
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
    if (tray_host) {
      EXPECT_TRUE(tray_host->wait_for_registration(60s)) << "the icon was not offered\n" << slurp(log);
    }
    // The registration gives up 20 s after the host appeared.
    ASSERT_TRUE(wait_until([&] { return slurp(log).find(c.message) != std::string::npos; }, 90s)) << slurp(log);

    ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
    ASSERT_TRUE(wait_until([&] { return !e2e::visible_window("^KELVO$", env, scratch); }, 30s))
        << "the window is still shown\n" << slurp(log);
    EXPECT_TRUE(kelvon.running()) << slurp(log);
    const fs::path second_log = home.path() / "launch.log";
    EXPECT_EQ(e2e::run({KELVON_PATH}, env, second_log, 60s), 0) << slurp(second_log);
    EXPECT_TRUE(wait_until([&] { return e2e::visible_window("^KELVO$", env, scratch).has_value(); }, 30s))
        << "the window did not come back\n" << slurp(log);
    EXPECT_TRUE(kelvon.running()) << slurp(log);
    kelvon.stop();
  }
}

}  // namespace
}  // namespace kelvo
