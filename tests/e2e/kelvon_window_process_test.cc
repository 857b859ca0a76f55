// kelvon's window lives in a window process of its own (kelvo-window --window-process=<fd>):
// it and the web process appear when the window is shown and end when it closes,
// while kelvon itself (the protection, the tray, the command table) never loads the
// web engine's graphics driver. A window process that ends in any way, kill -9
// included, counts as the window closed, and the window can be shown again.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"
#include "support/web_processes.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

// The NUL-separated fields of /proc/<pid>/<file>.
std::vector<std::string> proc_fields(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> out;
  std::string field;
  while (std::getline(in, field, '\0')) out.push_back(field);
  return out;
}

// The state letter of /proc/<pid>/stat ('Z' for an unreaped child), or 0 when gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool alive(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// kelvon processes of this test's home: the core (window == false) or the window
// processes (window == true).
std::vector<pid_t> kelvons(const fs::path& home, bool window) {
  std::vector<pid_t> found;
  const std::string home_entry = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto cmdline = proc_fields(pid, "cmdline");
    if (cmdline.empty() || fs::path(cmdline[0]).filename() != "kelvon" || !alive(pid)) continue;
    const bool is_window = cmdline.size() == 2 && cmdline[1].starts_with("--window-process=");
    if (is_window != window) continue;
    const auto env = proc_fields(pid, "environ");
    if (std::find(env.begin(), env.end(), home_entry) != env.end()) found.push_back(pid);
  }
  return found;
}

std::vector<pid_t> window_processes(const fs::path& home) { return kelvons(home, true); }

std::vector<pid_t> live_web_processes(pid_t parent) {
  std::vector<pid_t> live;
  for (pid_t pid : testing::web_processes(parent)) {
    if (alive(pid)) live.push_back(pid);
  }
  return live;
}

bool maps_mention(pid_t pid, const std::string& text) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(KelvonWindowProcess, TheWindowComesAndGoesWithItsOwnProcessAndKelvonStays) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  const fs::path scratch = home.path() / "xdotool.txt";
  const auto shown = [&] { return e2e::visible_window("^KELVO$", env, scratch).value_or(""); };

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = shown()).empty(); }, 60s)) << "no KELVO window\n" << slurp(log);
  std::vector<pid_t> cores;
  ASSERT_TRUE(wait_until([&] { return (cores = kelvons(home.path(), false)).size() == 1; }, 30s)) << slurp(log);
  const pid_t core = cores[0];

  // Shown: one window process, a child of kelvon, with the web process beside it.
  std::vector<pid_t> windows;
  ASSERT_TRUE(wait_until([&] { return (windows = window_processes(home.path())).size() == 1; }, 30s)) << slurp(log);
  pid_t first = windows[0];
  EXPECT_EQ(proc_fields(first, "cmdline").size(), 2u);
  ASSERT_TRUE(wait_until([&] { return !live_web_processes(first).empty(); }, 60s)) << "no web process\n"
                                                                                   << slurp(log);
  EXPECT_TRUE(live_web_processes(core).empty());
  // The web engine's graphics driver is loaded where the web context is, never in kelvon.
  EXPECT_FALSE(maps_mention(core, "libLLVM")) << "kelvon loaded LLVM";
  EXPECT_FALSE(maps_mention(core, "_dri.so")) << "kelvon loaded a graphics driver";
  // The window process draws its pages without GL, and so opens its display without it;
  // kelvon itself keeps the environment it was given for what it starts (opener_test).
  const auto window_env = proc_fields(first, "environ");
  EXPECT_NE(std::find(window_env.begin(), window_env.end(), "GDK_GL=disable"), window_env.end());

  // Closed: both end, kelvon stays.
  const std::vector<pid_t> web = live_web_processes(first);
  ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
  EXPECT_TRUE(wait_until([&] { return !alive(first); }, 30s)) << "the window process stays\n" << slurp(log);
  EXPECT_TRUE(wait_until([&] {
    for (pid_t pid : web) {
      if (alive(pid)) return false;
    }
    return true;
  }, 30s)) << "the web process stays";
  EXPECT_TRUE(wait_until([&] { return shown().empty(); }, 30s)) << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
  EXPECT_TRUE(window_processes(home.path()).empty());

  // Shown again by a second launch: a new window process.
  const fs::path second_log = home.path() / "second.log";
  EXPECT_EQ(e2e::run({KELVON_PATH}, env, second_log, 60s), 0) << slurp(second_log);
  ASSERT_TRUE(wait_until([&] { return !(window = shown()).empty(); }, 60s)) << "not shown again\n" << slurp(log);
  ASSERT_TRUE(wait_until([&] { return (windows = window_processes(home.path())).size() == 1; }, 30s)) << slurp(log);
  const pid_t second = windows[0];
  EXPECT_NE(second, first);

  // Killed: the window counts as closed, kelvon stays, and a later launch shows it.
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !alive(second); }, 30s));
  EXPECT_TRUE(wait_until([&] { return shown().empty(); }, 30s)) << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
  EXPECT_NE(slurp(log).find("the window counts as closed"), std::string::npos) << slurp(log);
  const fs::path third_log = home.path() / "third.log";
  EXPECT_EQ(e2e::run({KELVON_PATH}, env, third_log, 60s), 0) << slurp(third_log);
  EXPECT_TRUE(wait_until([&] { return !shown().empty(); }, 60s)) << "not shown after the kill\n" << slurp(log);
  EXPECT_TRUE(wait_until([&] { return window_processes(home.path()).size() == 1; }, 30s)) << slurp(log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
  EXPECT_FALSE(maps_mention(core, "libLLVM")) << "kelvon loaded LLVM";
  // The opening's trace is a developer switch: nothing of it unless asked for.
  EXPECT_EQ(slurp(log).find("[opening]"), std::string::npos);
  kelvon.stop();
}

// The first time of each "<process> <step>" of the opening's trace lines in `log`.
std::map<std::string, double> opening_steps(const std::string& log) {
  std::map<std::string, double> first;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag, process, step;
    double at = 0;
    if (!(words >> tag >> at >> process) || tag != "[opening]") continue;
    std::getline(words >> std::ws, step);
    first.try_emplace(process + " " + step, at);
  }
  return first;
}

// With KELVO_OPENING_TRACE, the core, its window process and the page (its marks and
// navigation read from its performance timeline) write the opening's steps on one clock:
// each step is there, in the order they happen, and a page call is seen leaving the
// window process, reaching the core and coming back.
TEST(KelvonWindowProcess, WithTheOpeningTraceTheCoreTheWindowProcessAndThePageWriteTheirStepsInOrder) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  env.push_back("KELVO_OPENING_TRACE=1");
  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  // The page's lines come once its view is painted, or after ten seconds (a first run
  // shows no file, so sets no view mark).
  ASSERT_TRUE(wait_until([&] { return opening_steps(slurp(log)).contains("page mark app:start"); }, 90s))
      << slurp(log);
  const auto steps = opening_steps(slurp(log));
  const auto at = [&](const std::string& step) {
    const auto it = steps.find(step);
    EXPECT_NE(it, steps.end()) << step << "\n" << slurp(log);
    return it == steps.end() ? 0.0 : it->second;
  };
  // In order, on the wall clock (the page's times are whole milliseconds at best).
  const char* order[] = {"core window process asked for", "core window process started", "window main",
                         "window toolkit opened", "window web context made", "window webview made",
                         "window its page asked for", "window load committed"};
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LE(at(order[i - 1]), at(order[i])) << order[i];
  EXPECT_LE(at("window its page asked for"), at("page navigation domInteractive") + 1);
  EXPECT_LE(at("page navigation domInteractive"), at("page mark app:start") + 1);
  EXPECT_LE(at("page mark app:start"), at("window call get_setup_status") + 1);
  EXPECT_LE(at("window call get_setup_status"), at("core call get_setup_status"));
  EXPECT_LE(at("core call get_setup_status"), at("core answer get_setup_status"));
  EXPECT_LE(at("core answer get_setup_status"), at("window answer get_setup_status"));
  // The page's lines are written once, and its marks are only the opening's own.
  std::map<std::string, int> page_lines;
  std::istringstream in(slurp(log));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, process, kind, name;
    double when = 0;
    if (!(words >> tag >> when >> process >> kind >> name) || tag != "[opening]" || process != "page") continue;
    ++page_lines[kind + " " + name];
    if (kind == "mark" || kind == "measure") {
      EXPECT_TRUE(name.starts_with("app:") || name.starts_with("history:")) << line;
    }
  }
  for (const auto& [step, times] : page_lines) EXPECT_EQ(times, 1) << step << "\n" << slurp(log);
  kelvon.stop();
}

}  // namespace
}  // namespace kelvo
