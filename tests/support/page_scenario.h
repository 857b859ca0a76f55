// The whole desktop program (run() of app/desktop_run.h) in the real webview, driven by
// a page script: the shipped interface plus tests/ui/<driver>, which clicks through the
// pages as a user would and ends the run with "e2e_report" {seen}. Only the file
// dialogs are test doubles, and the opener when the run brings one. Runs in a scenario
// child of support/desktop_scenario.h.
//
// The driver reaches the test through these calls (answered here, never by the program):
//   e2e_given {}                 → the scenario's `given` object
//   e2e_report {seen}            → records `seen` (plus dialogRequests) and exits with 0
//   e2e_remove_folder {}         → removes given.folder, as when a disk goes away
//   e2e_set_server_url {id, url} → rewrites a drive's serverUrl in drives.json
//   e2e_files {folder}           → {relative path: size} of every file under folder
//   e2e_write_file {path, base64 | kind: "png"/"psd", width?, height?, colour?}
//                                → {path, size}: saves a file as an application would
//                                  (colour "#rrggbb"; without it a gradient)
//   e2e_read_file {path}         → {base64, size}
//   e2e_tray_menu {}             → the tray menu as the program set it last: [{id, label,
//                                  enabled, children}], separators left out (PageRun::tray)
//   e2e_tray_choose {id}         → true when an enabled entry of that id was chosen, as a
//                                  click in the tray's menu chooses it (PageRun::tray)
//   e2e_screenshot {name}        → {path, bytes, width, height, colours}: a PNG of the
//                                  webview kept in the test's artefact folder
//   e2e_pointer {x, y}           → {x, y} on the screen: the real pointer moved over the
//                                  page's point (x, y) (CSS pixels of the window), as a
//                                  user moves the mouse; the page gets its own events
//   e2e_release_captures {}      → null: the watcher's captures, held back before each
//                                  file is read, go on (PageRun::hold_captures)
//   e2e_close_and_reopen {}      → null, then the user closes the main window and, once
//                                  its page and web process have ended, opens it again:
//                                  the driver starts anew in the new page
//   e2e_reopened {}              → how many times e2e_close_and_reopen reopened it
// Paths of e2e_write_file and e2e_read_file are absolute or relative to the scenario's
// folder and must lie inside it: others are refused with "outside_scenario"; a file
// that cannot be read is "not_found", bad arguments "invalid_input".
//
// A restart is two scenarios run in turn by one test (DesktopScenarioTest::run_in_turn):
// the scenario's folder, and so the program's data folder, is kept between the runs of
// a test, each run with its driver; a run with an empty locale keeps every preference
// the earlier run stored.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

#include "shell/desktop/desktop_app.h"
#include "shell/desktop/opener.h"
#include "support/desktop_scenario.h"

namespace kelvo::testing {

// Where the desktop program keeps its data, relative to a scenario's folder.
inline constexpr std::string_view kPageDataDir = "data/app.kelvo.desktop/KELVO";

// The shipped interface in `dir`/ui with tests/ui/`driver` loaded after it.
std::filesystem::path interface_with_driver(const std::filesystem::path& dir, const std::string& driver);

// The program a page run drives and one call its page made, as a hook receives them.
using PageApp = desktop::DesktopApp;
using PageCall = desktop::PageInvocation;

// Answers a page call the scenario handles itself; true when it has answered.
using PageHook = std::function<bool(PageApp& app, PageCall& call)>;

// The program's main window as a page run's hook steers it, the way a user does: closed,
// shown again, and whether its page has ended since the close.
class PageWindow {
 public:
  explicit PageWindow(desktop::DesktopApp& app) : app_(&app) {}
  // Closed as the user closes it (the program keeps running).
  void close();
  // Shown again and brought forward.
  void show_again();
  // True once the closed window's page and webview have ended.
  bool page_ended() const;

 private:
  desktop::DesktopApp* app_;
};

// The display opened as kelvon opens it, before anything else draws (no GL).
void open_display_as_the_program();

struct PageRun {
  std::string driver;  // tests/ui/<driver>
  // The interface language stored before the run (uiLocale), the first-run steps marked
  // done; empty keeps the language an earlier run stored.
  std::string locale = "en";
  std::vector<std::filesystem::path> picks;  // the folder dialog's answers, in turn
  nlohmann::json given = nlohmann::json::object();
  PageHook hook;  // asked before the calls above
  std::vector<std::filesystem::path> saves;  // the save dialog's answers, in turn
  // The file manager and the opener; none: the desktop's own.
  std::shared_ptr<desktop::OpenerBackend> opener;
  // The tray icon shown through a recording back end, whose menu the driver reads and
  // chooses from (e2e_tray_menu, e2e_tray_choose); false: the desktop's own tray.
  bool tray = false;
  // The local watcher's captures wait before each settled file is read until the
  // driver calls e2e_release_captures (or reports), so the page can be looked at while
  // files wait; false: they run as in the program.
  bool hold_captures = false;
  // The program (kelvon) whose window process shows the main window, as the program
  // runs it (app/window_process_run.h); empty: the window side runs in this process,
  // joined to the core by a socket pair (support/hosted_window_side.h). Screenshots and
  // pointer moves need the window here.
  std::filesystem::path window_program;
};

// Runs the program once with `page`; `seen` receives the driver's report. Returns the
// program's exit code.
int run_page(const ScenarioContext& context, nlohmann::json& seen, const PageRun& page);
int run_page(const ScenarioContext& context, nlohmann::json& seen, const std::string& driver,
             const std::string& locale, const std::vector<std::filesystem::path>& picks,
             nlohmann::json given = nlohmann::json::object());

// The folder screenshots of the running test go to (the build's test-artifacts/<Suite.Test>),
// made on first use.
std::filesystem::path page_artefact_dir();

// A run that reached its end: exit code 0 and a report without "error" (checked with
// gtest expectations). Returns the report, or {"error": "no report"}.
nlohmann::json seen_of(const ScenarioRun& result);

// The bytes of `base64` (standard alphabet, padding optional); none for other text.
std::optional<std::string> page_base64_decode(std::string_view base64);

// How many distinct RGBA colours the PNG `png` holds (0 when it cannot be decoded).
size_t png_distinct_colours(std::string_view png);

}  // namespace kelvo::testing
