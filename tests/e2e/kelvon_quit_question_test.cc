// The tray's Quit while kelvon's window is closed: kelvon itself shows nothing (it
// loads no toolkit), so the question is shown by a window process started for it
// (kelvo-window), in the interface's words; "Cancel" keeps kelvon protecting and the
// question's process ends, "Quit" ends kelvon with 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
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

constexpr const char* kQuestionTitle = "^KELVO를 끝낼까요\\?$";

// The program of the process that owns the X window `window` (its _NET_WM_PID), and
// that pid; "" and 0 when unknown.
std::pair<std::string, pid_t> window_program(const std::string& window, const std::vector<std::string>& env,
                                             const fs::path& scratch) {
  fs::remove(scratch);
  if (e2e::run({"xdotool", "getwindowpid", window}, env, scratch) != 0) return {"", 0};
  const pid_t pid = static_cast<pid_t>(std::atol(slurp(scratch).c_str()));
  if (pid <= 0) return {"", 0};
  std::error_code ec;
  return {fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string(), pid};
}

// The parent of `pid` (PPid of /proc/<pid>/status), 0 when unknown.
pid_t parent_of(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nPPid:");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(status.c_str() + at + 6));
}

// True when a mapping of the process `pid` names `library`.
bool maps_library(pid_t pid, const std::string& library) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos;
}

// The quit question once it is shown, or "" after 30 s.
std::string shown_question(const std::vector<std::string>& env, const fs::path& scratch) {
  std::string dialog;
  wait_until(
      [&] {
        dialog = e2e::visible_window(kQuestionTitle, env, scratch).value_or("");
        return !dialog.empty();
      },
      30s);
  return dialog;
}

// Presses `key` in the question until it is gone (under load it may be mapped anew).
bool answer_question(const std::string& key, const std::vector<std::string>& env, const fs::path& scratch) {
  return wait_until(
      [&] {
        const std::optional<std::string> dialog = e2e::visible_window(kQuestionTitle, env, scratch);
        if (!dialog) return true;
        e2e::run({"xdotool", "windowfocus", "--sync", *dialog}, env, scratch);
        e2e::run({"xdotool", "key", "--window", *dialog, key}, env, scratch);
        return wait_until([&] { return !e2e::visible_window(kQuestionTitle, env, scratch); }, 2s);
      },
      30s);
}

TEST(KelvonQuitQuestion, TheTraysQuitWithTheWindowClosedAsksInAWindowProcessAndQuitsOnlyOnYes) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  auto tray_host = e2e::TrayHost::start();
  if (!tray_host.ok()) GTEST_SKIP() << tray_host.error();
  env.push_back((*tray_host)->env());
  const fs::path scratch = home.path() / "xdotool.txt";

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  std::string window;
  ASSERT_TRUE(wait_until([&] { return !(window = e2e::visible_window("^KELVO$", env, scratch).value_or("")).empty(); },
                         60s))
      << "no KELVO window appeared\n" << slurp(log);
  const std::pair<std::string, pid_t> window_owner = window_program(window, env, scratch);
  ASSERT_EQ(window_owner.first, "kelvo-window") << slurp(log);
  const pid_t window_pid = window_owner.second;
  ASSERT_TRUE(e2e::request_window_close(xvfb->name(), window));
  ASSERT_TRUE(wait_until([&] { return ::kill(window_pid, 0) != 0; }, 30s)) << "the window's process stays\n"
                                                                          << slurp(log);
  std::map<std::string, int> items;
  ASSERT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).contains("종료"); }, 60s)) << slurp(log);

  // Cancelled: kelvon goes on, and the question's process ends.
  ASSERT_TRUE((*tray_host)->click(items.at("종료")));
  std::string question = shown_question(env, scratch);
  ASSERT_FALSE(question.empty()) << "no quit question\n" << slurp(log);
  const std::pair<std::string, pid_t> asking = window_program(question, env, scratch);
  EXPECT_EQ(asking.first, "kelvo-window") << slurp(log);
  const pid_t asking_pid = asking.second;
  EXPECT_FALSE(e2e::visible_window("^KELVO$", env, scratch).has_value()) << "the window was opened to ask";
  // The asking kelvon (the question's parent) has loaded no toolkit, before or since.
  const pid_t core = parent_of(asking_pid);
  ASSERT_GT(core, 0);
  EXPECT_TRUE(maps_library(core, "libglib-2.0")) << "not kelvon's maps";
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk"}) EXPECT_FALSE(maps_library(core, library)) << library;
  ASSERT_TRUE(answer_question("Escape", env, scratch)) << "the quit question stays\n" << slurp(log);
  EXPECT_TRUE(wait_until([&] { return ::kill(asking_pid, 0) != 0; }, 30s)) << "the question's process stays";
  EXPECT_TRUE(kelvon.running()) << slurp(log);

  // Confirmed: kelvon ends with 0.
  ASSERT_TRUE((*tray_host)->click(items.at("종료")));
  question = shown_question(env, scratch);
  ASSERT_FALSE(question.empty()) << "no second quit question\n" << slurp(log);
  EXPECT_EQ(window_program(question, env, scratch).first, "kelvo-window");
  EXPECT_TRUE(kelvon.running()) << "asking ends nothing\n" << slurp(log);
  ASSERT_TRUE(answer_question("Return", env, scratch)) << "the quit question stays\n" << slurp(log);
  EXPECT_TRUE(wait_until([&] { return !kelvon.running(); }, 30s)) << "Quit did not end kelvon\n" << slurp(log);
  EXPECT_EQ(kelvon.exit_code(), 0) << slurp(log);
}

}  // namespace
}  // namespace kelvo
