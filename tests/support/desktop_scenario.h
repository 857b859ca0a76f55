// Scenarios of a whole DesktopApp, each in a child process of the test binary.
//
// GTK and WebKit can be set up once per process, so a test file registers a child mode
// of its own whose body is run_scenario_child(its table of scenarios): the child builds
// a DesktopApp, runs it (often against the pages in desktop_pages/), records what it
// saw in `seen`, which is written to observed.json in the scenario's folder, and exits
// with run()'s code. A watchdog ends a hung child with 124. On the test side, a fixture
// derived from DesktopScenarioTest starts the child with run(scenario) and reads the
// observations back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"

namespace kelvo::testing {

// The source tree (KELVO_SOURCE_DIR, else found from this file) and its test pages.
std::filesystem::path source_dir();
std::filesystem::path pages_dir();

// A copy of the shipped interface in `dir`/ui with a driver script: `driver_text` saved
// as `driver_name` beside tests/ui/driver_kit.js and the other tests/ui/*_kit.js (which
// drivers import) and loaded after the application. Returns the copy's folder.
std::filesystem::path interface_with_driver(const std::filesystem::path& dir, const std::string& driver_name,
                                            const std::string& driver_text);

// --- child side ---

struct ScenarioContext {
  std::filesystem::path dir;      // the scenario's own folder (kept between runs of a test)
  std::vector<std::string> argv;  // this process's whole command line
};

struct Scenario {
  const char* name;
  int (*run)(const ScenarioContext& context, nlohmann::json& seen);
  // How long the scenario may take before the watchdog ends it as hung: long enough for
  // a busy two-core machine, which takes several times as long as a quiet one. At most
  // kLongestScenarioLimit.
  std::chrono::seconds time_limit{180};
};

// The longest limit a scenario may have. The test side waits a little longer than this
// for its child, so that a slow scenario is ended by its own watchdog, which says so.
inline constexpr std::chrono::seconds kLongestScenarioLimit{420};

// The body of a child mode: runs the scenario named by the first argument, with the
// folder of the second, within its time limit. Returns the scenario's code (90/91 for bad
// arguments or an unknown name).
int run_scenario_child(std::span<const Scenario> scenarios);

// app.run() with the child's own command line.
int run_app(desktop::DesktopApp& app, const ScenarioContext& context);

// An 800x600 window titled "probe" showing `page`.
desktop::WindowConfig probe_window(std::string label, std::string page, bool channel = true);

// A call's arguments as JSON (null without any).
nlohmann::json args_of(const desktop::PageInvocation& call);

// --- test side ---

struct ScenarioRun {
  int exit_code = -1;
  nlohmann::json seen;
  std::string output;
  std::filesystem::path dir;
};

// Gives each test a display (skips without Xvfb) and a folder, and runs scenarios of
// the child mode `mode` in it: with a private session bus, the display, and XDG
// folders (the runtime folder too) under the test's folder.
class DesktopScenarioTest : public ::testing::Test {
 protected:
  explicit DesktopScenarioTest(const char* mode) : mode_(mode) {}
  void SetUp() override;
  void TearDown() override;

  // Runs `scenario` in a child and returns what it saw; a child that does not end in
  // 90 s is killed and fails the test.
  ScenarioRun run(const std::string& scenario);
  // Runs `scenarios` one after another in this test's folder, as a user who quits the
  // program and starts it again; stops after the first run that does not end with 0.
  std::vector<ScenarioRun> run_in_turn(const std::vector<std::string>& scenarios);

  std::filesystem::path dir_;
  // The DISPLAY=… of the children; empty: the display of ensure_gtk().
  std::string display_env_;

 private:
  const char* mode_;
};

}  // namespace kelvo::testing
