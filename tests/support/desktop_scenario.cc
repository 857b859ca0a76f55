/*
 * Runs desktop scenarios in child processes and brings their results back to the test. The test
 * side prepares a folder, a private session bus and an environment, then starts the child with the
 * scenario's name and that folder as arguments. The child looks the name up, runs the scenario
 * under a watchdog and writes what it saw to observed.json; the parent reads that file after the
 * child has ended. The exit code and the file are thus the two results, and the folder is shared
 * by the scenarios of one test. Other helpers build a copy of the interface with a test driver in
 * it.
 */
#include "support/desktop_scenario.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "support/desktop_test_support.h"
#include "support/private_home.h"

namespace kelvo::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ends the child with 124 when the scenario has not finished in time.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: the scenario did not finish within %lld s\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            // Leaves without destructors or exit handlers, which could block on whatever the stuck
            // scenario still holds.
            std::_Exit(124);
          }
        }) {}
  ~Watchdog() {
    {
      // Set under the lock so that the change cannot fall between the watchdog's check of done_
      // and its going to sleep, where the wake-up would be lost.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last, so the mutex, the condition variable and the flag exist before the thread
  // starts to use them.
  std::thread thread_;
};

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "Suite.Test" of the running test, or "" outside one.
std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info == nullptr ? std::string() : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

fs::path source_dir() {
  if (const char* dir = std::getenv("KELVO_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  // Three steps up from tests/support/desktop_scenario.cc give the source root. The variable goes
  // first, as a relative __FILE__ would not resolve from another working folder.
  return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path pages_dir() { return source_dir() / "tests" / "shell" / "desktop_pages"; }

fs::path interface_with_driver(const fs::path& dir, const std::string& driver_name, const std::string& driver_text) {
  const fs::path ui = dir / "ui";
  // Clears an earlier copy, since copying onto existing files would fail.
  fs::remove_all(ui);
  fs::copy(source_dir() / "ui", ui, fs::copy_options::recursive);
  // The drivers' shared helpers: driver_kit.js and the pages' own *_kit.js.
  for (const auto& entry : fs::directory_iterator(source_dir() / "tests/ui")) {
    if (entry.path().filename().string().ends_with("_kit.js")) fs::copy_file(entry.path(), ui / entry.path().filename());
  }
  std::ofstream(ui / driver_name, std::ios::binary) << driver_text;
  std::ifstream in(ui / "index.html");
  std::string html((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const std::string tag = "<script type=\"module\" src=\"app.js\"></script>";
  // The page must contain this exact tag; without it find() gives npos and replace() throws.
  // Module scripts run in document order, so the driver comes after app.js.
  html.replace(html.find(tag), tag.size(), tag + "\n  <script type=\"module\" src=\"" + driver_name + "\"></script>");
  std::ofstream(ui / "index.html", std::ios::binary | std::ios::trunc) << html;
  return ui;
}

// Expects the scenario's name and then its folder. Returns the scenario's own code, 90 when
// arguments are missing or 91 for an unknown name; the watchdog ends the process with 124.
int run_scenario_child(std::span<const Scenario> scenarios) {
  const std::vector<std::string> args = own_arguments();
  if (args.size() < 2) return 90;
  ScenarioContext context{args[1], {}};
  context.argv.push_back(fs::read_symlink("/proc/self/exe").string());
  context.argv.insert(context.argv.end(), args.begin(), args.end());
  for (const auto& scenario : scenarios) {
    if (args[0] != scenario.name) continue;
    // Lives until the return, so the time limit also covers writing observed.json.
    Watchdog watchdog(std::min(scenario.time_limit, kLongestScenarioLimit));
    json seen = json::object();
    const int code = scenario.run(context, seen);
    std::ofstream(context.dir / "observed.json") << seen.dump(2);
    return code;
  }
  std::fprintf(stderr, "no scenario %s\n", args[0].c_str());
  return 91;
}

int run_app(desktop::DesktopApp& app, const ScenarioContext& context) {
  // The pointers in argv lead into this copy, which therefore must outlive run() and stay
  // unchanged. The closing null is not part of the count.
  std::vector<std::string> args = context.argv;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return app.run(static_cast<int>(args.size()), argv.data());
}

desktop::WindowConfig probe_window(std::string label, std::string page, bool channel) {
  desktop::WindowConfig config;
  config.label = std::move(label);
  config.page = std::move(page);
  config.title = "probe";
  config.width = 800;
  config.height = 600;
  config.command_channel = channel;
  return config;
}

json args_of(const desktop::PageInvocation& call) {
  // A call without arguments gives null; malformed text gives a discarded value instead of an
  // exception.
  return call.args_json ? json::parse(*call.args_json, nullptr, false) : json();
}

void DesktopScenarioTest::SetUp() {
  const Status gtk = ensure_gtk();
  if (!gtk.ok()) {
    // A machine without GTK skips the test, while any other failure to set it up counts as a
    // failed test.
    if (gtk.error().find("not installed") != std::string::npos) GTEST_SKIP() << gtk.error();
    FAIL() << "no display for GTK: " << gtk.error();
  }
  std::string pattern = (fs::temp_directory_path() / "kelvo-desktop-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so pattern holds the real folder name afterwards.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void DesktopScenarioTest::TearDown() {
  std::error_code ignored;
  // The path is still empty when SetUp() skipped or failed before making the folder.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

ScenarioRun DesktopScenarioTest::run(const std::string& scenario) {
  ScenarioRun out;
  out.dir = dir_;
  // Scenarios of one test share dir_, so a file left by the last one would pass for this one's
  // result if the child died early.
  fs::remove(dir_ / "observed.json");
  // A session bus of the child's own: without one, GLib and WebKit's accessibility
  // would autolaunch a bus (and its helpers) that outlives the test.
  auto bus = PrivateBus::start();
  if (!bus.ok()) {
    ADD_FAILURE() << "no private session bus: " << bus.error();
    return out;
  }
  // A home, runtime, data and working folder of the child's own: whatever the program
  // resolves against HOME, XDG_* or the working folder stays inside this test's folder,
  // and the program's single-instance lock (in the runtime folder) is never one of a
  // copy started by another test run on this machine.
  std::vector<std::string> env = private_home_environment(dir_);
  const fs::path home = dir_ / "home";
  env.insert(env.end(), {
      (*bus)->env(),
      display_env_.empty() ? gtk_display_env() : display_env_,
      "KELVO_SOURCE_DIR=" + source_dir().string(),
      // Names the folder of the test's artefacts (support/page_scenario.h).
      "KELVO_TEST_NAME=" + current_test_name(),
  });
  auto child = ChildProcess::start(mode_, {scenario, dir_.string()}, env, home);
  if (!child.ok()) {
    ADD_FAILURE() << "cannot start the scenario: " << child.error();
    return out;
  }
  // Thirty seconds beyond the longest scenario limit, so a stuck scenario normally ends by the
  // child's own watchdog, with its message, before the parent gives up.
  constexpr auto kChildWait = kLongestScenarioLimit + std::chrono::seconds(30);
  const std::optional<int> code = (*child)->wait(kChildWait);
  out.output = (*child)->output();
  if (!code) {
    (*child)->kill_now();
    ADD_FAILURE() << "scenario " << scenario << " still ran after " << kChildWait.count() << " s:\n" << out.output;
    return out;
  }
  out.exit_code = *code;
  out.seen = json::parse(read_file(dir_ / "observed.json"), nullptr, false);
  // A child that wrote no file or a broken one yields an empty object, so tests can look up names
  // in it.
  if (out.seen.is_discarded()) out.seen = json::object();
  return out;
}

// Stops after the first scenario that does not exit with 0, so the result may be shorter than the
// list and its last entry is then the failed run.
std::vector<ScenarioRun> DesktopScenarioTest::run_in_turn(const std::vector<std::string>& scenarios) {
  std::vector<ScenarioRun> runs;
  for (const auto& scenario : scenarios) {
    runs.push_back(run(scenario));
    if (runs.back().exit_code != 0) break;
  }
  return runs;
}

}  // namespace kelvo::testing
