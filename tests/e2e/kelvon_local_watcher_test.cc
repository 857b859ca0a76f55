// The local watcher in the running program: a file saved in a registered local
// folder becomes a version, seen through kelvo-invoke's activity list, the watcher's
// log and the history document on disk; so does every file of a burst of new ones, and
// a save of a known file made during it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;


// True when some history document under `history` names `file_name`.
bool watcher_e2e_history_names(const fs::path& history, const std::string& file_name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(history, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    auto doc = nlohmann::json::parse(slurp(it->path()), nullptr, false);
    if (doc.is_object() && doc.value("fileName", "") == file_name && doc.contains("versions") &&
        doc["versions"].is_array() && !doc["versions"].empty()) {
      return true;
    }
  }
  return false;
}

TEST(KelvonLocalWatcher, ASaveInARegisteredFolderBecomesAVersion) {
  if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  const std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  e2e::Invoker invoke(home.path(), env);

  const fs::path folder = home.path() / "Projects";
  fs::create_directories(folder);
  const std::string id = invoke.add_local_drive("Projects", folder);
  ASSERT_FALSE(id.empty());
  // Saved 11 minutes before the program starts (while it was not running): recorded by
  // the start's catch-up all the same.
  {
    std::ofstream(folder / "before.txt") << "written while the program was off";
  }
  fs::last_write_time(folder / "before.txt", fs::file_time_type::clock::now() - 11min);

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  {
    std::ofstream(folder / "logo.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  }

  const fs::path data = home.path() / "data/app.kelvo.desktop/KELVO";
  const fs::path watcher_log = data / "Logs/local_watcher.log";
  // A cycle every 4 s and a second of settling, many times slower on a busy machine.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string text = slurp(watcher_log);
        return text.find("fileName=logo.svg historyId=") != std::string::npos &&
               text.find("catch_up driveId=") != std::string::npos;
      },
      90s))
      << slurp(watcher_log) << "\n" << slurp(log);
  EXPECT_TRUE(watcher_e2e_history_names(data / "History", "logo.svg"));
  EXPECT_TRUE(watcher_e2e_history_names(data / "History", "before.txt")) << slurp(watcher_log);

  const std::string activity = invoke("activity_list", {{"limit", 50}}).dump();
  EXPECT_NE(activity.find("\"kind\":\"history.auto_saved\""), std::string::npos) << activity;
  EXPECT_NE(activity.find("\"fileName\":\"logo.svg\""), std::string::npos) << activity;
  EXPECT_NE(activity.find("\"kind\":\"history.catch_up\""), std::string::npos) << activity;

  // A burst of new files, and the file with a history saved again meanwhile: every one
  // gets its version.
  constexpr int kBurst = 300;
  for (int n = 0; n < kBurst; ++n) {
    const fs::path dir = folder / "burst" / ("f" + std::to_string(n % 10));
    fs::create_directories(dir);
    std::ofstream(dir / ("page-" + std::to_string(n) + ".txt")) << "page " << n;
  }
  {
    std::ofstream(folder / "before.txt") << "written again while the burst is being recorded, and longer";
  }
  const auto recorded = [&](const std::string& text, const std::string& name) {
    return text.find("fileName=" + name + " historyId=") != std::string::npos;
  };
  const auto burst_name = [](int n) {
    return "burst/f" + std::to_string(n % 10) + "/page-" + std::to_string(n) + ".txt";
  };
  const auto all_recorded = [&](const std::string& text) {
    if (!recorded(text, "before.txt")) return false;
    for (int n = 0; n < kBurst; ++n)
      if (!recorded(text, burst_name(n))) return false;
    return true;
  };
  EXPECT_TRUE(wait_until([&] { return all_recorded(slurp(watcher_log)); }, 180s)) << slurp(watcher_log);
  const std::string text = slurp(watcher_log);
  for (int n = 0; n < kBurst; ++n) EXPECT_TRUE(recorded(text, burst_name(n))) << burst_name(n);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
}

}  // namespace
}  // namespace kelvo
