// kelvo-invoke on the data root of a running kelvon: its writes, made while the
// program starts up and while it runs, are kept, and the program's locks never hold
// it up for long.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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


// Six ids handed out by separate kelvo-invoke processes are compared at the end with the list a
// further process reads back, so a write lost to kelvon's own saving shows up as a missing id.
TEST(KelvonSharedDataRoot, KelvoInvokeWritesWhileTheProgramRunsAreKept) {
  for (const char* tool : {"Xvfb", "xdotool"}) {
    if (!e2e::have(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
  }
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  const fs::path tools_log = home.path() / "tools.log";
  auto xvfb = e2e::XDisplay::start(tools_log, "1680x1100x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(tools_log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  std::vector<std::string> invoke_env = env;
  // Only the kelvo-invoke runs get this entry; kelvon is started with the plain env.
  invoke_env.push_back("KELVO_INVOKE_MEMORY_KEYRING=1");

  // Each call waits for its process to end, so the additions never overlap one another, only
  // kelvon's work. EXPECT is used because gtest's ASSERT macros cannot stand in a lambda that
  // returns a value.
  auto add_drive = [&](int i) {
    const fs::path folder = home.path() / "Folders" / ("f" + std::to_string(i));
    fs::create_directories(folder);
    nlohmann::json args = {{"newDrive", {{"name", "Drive " + std::to_string(i)}, {"type", "local"},
                                         {"localMountPath", folder.string()}}}};
    const fs::path run_log = home.path() / ("add-" + std::to_string(i) + ".log");
    EXPECT_EQ(e2e::run({KELVO_INVOKE_PATH, "add_drive", args.dump()}, invoke_env, run_log, 60s), 0)
        << slurp(run_log);
    return e2e::first_json_line(run_log).value("id", "");
  };

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  // While the program starts up (it creates and repairs the registry files then).
  std::vector<std::string> ids;
  // Must stay ahead of the wait for the window: started() does not wait for one, and these three
  // runs are meant to fall into the start-up.
  for (int i = 0; i < 3; ++i) ids.push_back(add_drive(i));
  const fs::path scratch = home.path() / "xdotool.txt";
  ASSERT_TRUE(wait_until([&] { return e2e::visible_window("^KELVO$", env, scratch).has_value(); }, 60s))
      << "no KELVO window appeared\n" << slurp(log);
  // While it runs.
  for (int i = 3; i < 6; ++i) ids.push_back(add_drive(i));
  const fs::path append_log = home.path() / "append.log";
  EXPECT_EQ(e2e::run({KELVO_INVOKE_PATH, "activity_append", R"({"kind":"from.invoke"})"}, invoke_env,
                     append_log, 60s),
            0)
      << slurp(append_log);
  EXPECT_TRUE(kelvon.running()) << slurp(log);

  const fs::path list_log = home.path() / "list.log";
  ASSERT_EQ(e2e::run({KELVO_INVOKE_PATH, "get_drives"}, invoke_env, list_log, 60s), 0) << slurp(list_log);
  nlohmann::json drives = e2e::first_json_line(list_log);
  ASSERT_TRUE(drives.is_array()) << slurp(list_log);
  std::vector<std::string> stored;
  for (const auto& d : drives) stored.push_back(d.value("id", ""));
  // Both lists are sorted so that order does not matter, while lost, doubled or foreign drives
  // still fail: with one of the six overwritten, five stored ids meet six expected.
  std::sort(stored.begin(), stored.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(stored, ids) << slurp(list_log);

  const fs::path activity_log = home.path() / "activity.log";
  ASSERT_EQ(e2e::run({KELVO_INVOKE_PATH, "activity_list", R"({"limit":200})"}, invoke_env, activity_log, 60s), 0);
  // Matched as raw text, so the output must have no space after the colon; the kind tells this
  // entry from others in the list.
  EXPECT_NE(slurp(activity_log).find("\"kind\":\"from.invoke\""), std::string::npos) << slurp(activity_log);
}

}  // namespace
}  // namespace kelvo
