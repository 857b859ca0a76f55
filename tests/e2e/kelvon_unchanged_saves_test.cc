// A file whose content is that of its newest version is no save: touched while the
// program runs, or found again by the start after a restart, it leaves the recent files
// and the activity as they were. Seen through kelvo-invoke and the watcher's log of the
// running program.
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

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The entries that name `file`, as the program lists them.
nlohmann::json naming(const nlohmann::json& list, const std::string& file) {
  nlohmann::json out = nlohmann::json::array();
  if (!list.is_array()) return out;
  for (const auto& item : list) {
    const bool names = (item.contains("fileName") && item["fileName"] == file) ||
                       (item.contains("meta") && item["meta"].is_object() && item["meta"].value("fileName", "") == file);
    if (names) out.push_back(item);
  }
  return out;
}

TEST(KelvonUnchangedSaves, ATouchAndARestartLeaveRecentFilesAndActivityAsTheyWere) {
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
  const fs::path watcher_log = home.path() / "data/app.kelvo.desktop/KELVO/Logs/local_watcher.log";
  const std::string looked_at = "fileName=brief.txt historyId=";
  const auto recent = [&] { return naming(invoke("history_list_recent_files", {{"limit", 50}}), "brief.txt"); };
  const auto activity = [&] { return naming(invoke("activity_list", {{"limit", 200}}), "brief.txt"); };

  auto kelvon = std::make_unique<e2e::Child>(std::vector<std::string>{KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon->started());
  {
    std::ofstream(folder / "brief.txt") << "the client's brief, first draft\n";
  }
  ASSERT_TRUE(wait_until([&] { return count_of(slurp(watcher_log), looked_at) == 1; }, 90s))
      << slurp(watcher_log) << "\n" << slurp(log);
  // The watcher's line comes before its turn writes the recent list and the activity
  // entry: wait for both to name the file once.
  nlohmann::json recent_before;
  nlohmann::json activity_before;
  ASSERT_TRUE(wait_until([&] {
    recent_before = recent();
    activity_before = activity();
    return recent_before.size() == 1 && activity_before.size() == 1;
  }, 90s)) << recent_before.dump() << "\n" << activity_before.dump();
  ASSERT_EQ(recent_before.size(), 1u) << recent_before.dump();
  ASSERT_EQ(activity_before.size(), 1u) << activity_before.dump();

  // Each case changes the file's time only; then a new file is saved, whose version is
  // recorded after the watcher has looked at the touched one again (a line of its log
  // per capture, the duplicate's too), in the same turn or a later one.
  const struct {
    const char* what;
    bool restart;
    const char* marker;
  } cases[] = {{"touched while running", false, "marker 1.txt"},
               {"touched while closed, found by the start", true, "marker 2.txt"}};
  size_t looks = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.restart) {
      kelvon->stop();
      kelvon.reset();
    }
    fs::last_write_time(folder / "brief.txt", fs::last_write_time(folder / "brief.txt") + 5s);
    if (c.restart) {
      kelvon = std::make_unique<e2e::Child>(std::vector<std::string>{KELVON_PATH}, env, log);
      ASSERT_TRUE(kelvon->started());
    }
    {
      std::ofstream(folder / c.marker) << "a new file after the touch\n";
    }
    ++looks;
    ASSERT_TRUE(wait_until([&] { return naming(invoke("activity_list", {{"limit", 200}}), c.marker).size() == 1; }, 90s))
        << slurp(watcher_log) << "\n" << slurp(log);
    EXPECT_GE(count_of(slurp(watcher_log), looked_at), looks) << "looked at again: " << slurp(watcher_log);
    EXPECT_EQ(recent(), recent_before);
    EXPECT_EQ(activity(), activity_before);
  }
  EXPECT_TRUE(kelvon->running()) << slurp(log);
}

}  // namespace
}  // namespace kelvo
