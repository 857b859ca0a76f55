// Moving the history with kelvo-invoke, each call a process of its own: to a custom
// folder and back, with the progress events on standard error and every file checked
// byte for byte.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/process_run.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> moved_history_bytes(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_symlink() && entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = testing::slurp(entry.path());
    }
  }
  return files;
}

// The payloads of the "event NAME PAYLOAD" lines kelvo-invoke printed for `name`.
std::vector<nlohmann::json> invoke_events(const std::string& err, const std::string& name) {
  std::vector<nlohmann::json> payloads;
  std::istringstream lines(err);
  const std::string prefix = "event " + name + " ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) payloads.push_back(nlohmann::json::parse(line.substr(prefix.size())));
  }
  return payloads;
}

class KelvoInvokeHistoryMove : public ::testing::Test {
 protected:
  testing::ProcessRun invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(std::move(args),
                                {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                 "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                 "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"},
                                home_.path());
  }
  fs::path data_root() const { return home_.path() / "data/app.kelvo.desktop/KELVO"; }

  // Checks one move's events: 0 first, then at least 1 and 25, never more than `files`,
  // bytes growing with the files; the location event once.
  void expect_move_events(const std::string& err, uint64_t files, uint64_t bytes) {
    auto progress = invoke_events(err, "history-folder-migrate-progress");
    ASSERT_FALSE(progress.empty()) << err;
    EXPECT_EQ(progress[0], nlohmann::json({{"filesDone", 0}, {"bytesDone", 0}}));
    std::vector<uint64_t> counts;
    for (const auto& p : progress) {
      counts.push_back(p["filesDone"]);
      EXPECT_LE(p["filesDone"].get<uint64_t>(), files);
      EXPECT_LE(p["bytesDone"].get<uint64_t>(), bytes);
    }
    EXPECT_NE(std::find(counts.begin(), counts.end(), 1u), counts.end()) << err;
    EXPECT_NE(std::find(counts.begin(), counts.end(), 25u), counts.end()) << err;
    EXPECT_EQ(invoke_events(err, "history-folder:location-changed"), std::vector<nlohmann::json>{nlohmann::json::object()});
  }

  testing::TempFolder home_;
};

TEST_F(KelvoInvokeHistoryMove, MovesTheHistoryToACustomFolderAndBackLosingNothing) {
  ASSERT_EQ(invoke({"get_history_folder_status"}).exit_code, 0);  // makes the data folder
  uint64_t bytes = 0;
  for (int i = 0; i < 40; ++i) {
    std::string content = "version " + std::to_string(i) + std::string(size_t(i) * 101, char('a' + i % 26));
    bytes += content.size();
    testing::put(data_root() / "History/local" / ("drive_" + std::to_string(i % 3)) / ("f" + std::to_string(i)) /
                     "history.json",
                 content);
  }
  const auto before = moved_history_bytes(data_root() / "History");
  const fs::path custom = home_.path() / "Volumes/기록 폴더";

  nlohmann::json args = {{"path", custom.string()}, {"migrate", true}, {"deleteExisting", true}};
  testing::ProcessRun moved = invoke({"set_history_folder_with_migrate", args.dump()});
  ASSERT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out, "null\n");
  expect_move_events(moved.err, 40, bytes);
  EXPECT_EQ(moved_history_bytes(custom), before);
  EXPECT_TRUE(moved_history_bytes(data_root() / "History").empty());
  auto status = nlohmann::json::parse(invoke({"get_history_folder_status"}).out);
  EXPECT_EQ(status["actualPath"], custom.string());
  EXPECT_EQ(status["storageKind"], "customLocal");
  // A later process finds the history where it now lives.
  auto usage = nlohmann::json::parse(invoke({"get_history_usage_summary", R"({"forceRefresh":true})"}).out);
  EXPECT_EQ(usage["localBytes"], bytes);

  testing::ProcessRun back = invoke({"clear_history_folder_with_migrate", R"({"migrate":true})"});
  ASSERT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out, "null\n");
  expect_move_events(back.err, 40, bytes);
  EXPECT_EQ(moved_history_bytes(data_root() / "History"), before);
  EXPECT_EQ(moved_history_bytes(custom), before);  // going back never removes the custom folder
  status = nlohmann::json::parse(invoke({"get_history_folder_status"}).out);
  EXPECT_EQ(status["actualPath"], (data_root() / "History").string());
  EXPECT_EQ(status["storageKind"], "appDefault");

  // The folder it came from is refused as the current one by another process too.
  testing::ProcessRun same =
      invoke({"set_history_folder_with_migrate",
              nlohmann::json({{"path", (data_root() / "History").string()}, {"migrate", true}}).dump()});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_EQ(same.err, "history_folder_same\n");
}

}  // namespace
}  // namespace kelvo
