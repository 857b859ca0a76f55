// Adobe AutoRecover copies in the running program: with the capture switched on and an
// AutoRecover folder given by KELVO_ADOBE_AUTORECOVER_DIRS, a copy Photoshop left there
// becomes a version of the recent document its name belongs to, and the tray offers
// "AutoRecover 확인".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "e2e/tray_host.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

// The reasons of the versions of the history document under `history` that names
// `file_name`.
std::vector<std::string> autorecover_e2e_reasons(const fs::path& history, const std::string& file_name) {
  // Safe to poll while the program writes. A folder that does not exist yet sets `ec` and gives an
  // empty list, and increment(ec) ends the walk instead of throwing when an entry cannot be read.
  std::vector<std::string> reasons;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(history, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().filename() != "history.json") continue;
    auto doc = nlohmann::json::parse(slurp(it->path()), nullptr, false);
    // A history.json caught half written parses to a discarded value, which is not an object, so
    // it is skipped and picked up on a later poll.
    if (!doc.is_object() || doc.value("fileName", "") != file_name || !doc["versions"].is_array()) continue;
    for (const auto& v : doc["versions"]) reasons.push_back(v.value("reason", ""));
  }
  return reasons;
}

bool has(const std::vector<std::string>& list, const std::string& wanted) {
  return std::find(list.begin(), list.end(), wanted) != list.end();
}

TEST(KelvonAutoRecover, ACopyLeftInTheFolderBecomesAVersionAndTheTrayOffersToCheckIt) {
  if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  // Declared first so that it is destroyed last: the programs below work inside this folder until
  // they are stopped.
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  const fs::path autorecover = home.path() / "AutoRecover";
  fs::create_directories(autorecover);
  env.push_back("KELVO_ADOBE_AUTORECOVER_DIRS=" + autorecover.string());
  auto tray_host = e2e::TrayHost::start();
  if (!tray_host.ok()) GTEST_SKIP() << tray_host.error();
  env.push_back((*tray_host)->env());
  // The invoker keeps a copy of `env`, so the AutoRecover folder and the tray host's entry have to
  // be added before this line.
  e2e::Invoker invoke(home.path(), env);

  const fs::path folder = home.path() / "Projects";
  fs::create_directories(folder);
  // The drive is registered and the capture switched on by separate processes before kelvon
  // starts, so it finds both in the shared home.
  ASSERT_FALSE(invoke.add_local_drive("Projects", folder).empty());
  invoke("set_adobe_autorecover_enabled", {{"enabled", true}});
  const std::string status = invoke("get_adobe_autorecover_status", nlohmann::json::object()).dump();
  EXPECT_NE(status.find(autorecover.string()), std::string::npos) << status;

  // Declared after the display and the tray host, so it is stopped before either of them goes
  // away.
  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  { std::ofstream(folder / "poster.psd") << "8BPS the designer's own save"; }
  const fs::path data = home.path() / "data/app.kelvo.desktop/KELVO";
  // The designer's own save needs a version first: that gives the history a document called
  // poster.psd for the recovered copy to belong to. The file goes in after the start, so the
  // running program has to notice it.
  ASSERT_TRUE(wait_until([&] { return !autorecover_e2e_reasons(data / "History", "poster.psd").empty(); }, 120s))
      << slurp(data / "Logs/local_watcher.log") << "\n" << slurp(log);

  // Nothing to check yet.
  ASSERT_TRUE((*tray_host)->wait_for_registration(60s)) << "no tray icon\n" << slurp(log);
  // The menu before any copy exists, so the entry's later appearance can be put down to the
  // recovered file.
  std::map<std::string, int> items = (*tray_host)->menu_items();
  ASSERT_FALSE(items.empty()) << slurp(log);
  EXPECT_FALSE(items.contains("AutoRecover 확인"));

  // Photoshop's copy of the open document, named after it.
  { std::ofstream(autorecover / "poster_recovered.psd") << "8BPS what Photoshop kept while it ran"; }
  // "poster_recovered.psd" has to end up as a version of "poster.psd", marked with its own reason,
  // not as a document of its own.
  EXPECT_TRUE(wait_until(
      [&] { return has(autorecover_e2e_reasons(data / "History", "poster.psd"), "adobe_autorecover_orphan"); }, 120s))
      << slurp(log);
  // The menu is fetched anew on each poll, because the entry appears some time after the version
  // does.
  EXPECT_TRUE(wait_until([&] { return (items = (*tray_host)->menu_items()).contains("AutoRecover 확인"); }, 90s))
      << slurp(log);
  // Capturing the copy must not have brought the program down.
  EXPECT_TRUE(kelvon.running()) << slurp(log);
}

}  // namespace
}  // namespace kelvo
