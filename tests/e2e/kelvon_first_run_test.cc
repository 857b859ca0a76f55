// kelvon as a user meets it: the real program on an X display of its own, its
// window shown, the first-run pages answered from the keyboard, the outcome read
// from the data folder. The screenshot stays in the build folder as an artefact.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Child;
using e2e::have;
using e2e::run;
using e2e::slurp;
using e2e::wait_until;

TEST(KelvonFirstRun, ShowsTheWindowAndCompletesSetupFromThePage) {
  for (const char* tool : {"Xvfb", "xdotool", "import", "convert"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "e2e.log";
  auto xvfb = e2e::XDisplay::start(log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  const std::string display_name = xvfb->name();
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), display_name);
  Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());

  const fs::path ids = home.path() / "window-id.txt";
  std::string window;
  ASSERT_TRUE(wait_until(
      [&] {
        window = e2e::visible_window("^KELVO$", env, ids).value_or("");
        return !window.empty();
      },
      60s))
      << "no KELVO window appeared\n" << slurp(log);

  // The page has drawn when the window holds more than a handful of colours.
  const fs::path shot = home.path() / "first-run.png";
  const fs::path colours = home.path() / "colours.txt";
  ASSERT_TRUE(wait_until(
      [&] {
        fs::remove(colours);
        return run({"import", "-display", display_name, "-window", window, shot.string()}, env, log) == 0 &&
               run({"convert", shot.string(), "-format", "%k", "info:"}, env, colours) == 0 &&
               std::stoi("0" + slurp(colours)) > 20;
      },
      60s))
      << "the window stayed blank\n" << slurp(log);
  fs::create_directories(KELVO_ARTIFACT_DIR);
  fs::copy_file(shot, fs::path(KELVO_ARTIFACT_DIR) / "kelvon-first-run.png",
                fs::copy_options::overwrite_existing);

  // The language page has its Korean button focused; the welcome page its start button.
  const fs::path prefs = home.path() / "data/app.kelvo.desktop/KELVO/Metadata/app_preferences.json";
  auto press_enter = [&] {
    run({"xdotool", "windowfocus", "--sync", window}, env, log);
    return run({"xdotool", "key", "--window", window, "Return"}, env, log) == 0;
  };
  // Limits for a busy two-core machine, where the page takes many seconds to answer.
  ASSERT_TRUE(wait_until([&] { return press_enter() && fs::exists(prefs); }, 90s))
      << "choosing the language saved nothing\n" << slurp(log);
  EXPECT_NE(slurp(prefs).find("\"uiLocale\": \"ko\""), std::string::npos);
  ASSERT_TRUE(wait_until(
      [&] {
        press_enter();
        std::this_thread::sleep_for(500ms);
        return slurp(prefs).find("\"setupCompleted\": true") != std::string::npos;
      },
      90s))
      << "setup was not completed\n" << slurp(prefs) << "\n" << slurp(log);
  EXPECT_NE(slurp(prefs).find("\"onboardingTourStep\": \"open_panel\""), std::string::npos);
}

}  // namespace
}  // namespace kelvo
