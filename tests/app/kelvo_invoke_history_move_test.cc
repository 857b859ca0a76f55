// Moving the history with kelvo-invoke, each call a process of its own: to a custom
// folder and back, with the progress events on standard error and every file checked
// byte for byte; and a move killed while it copies, whose partial copy the next start
// removes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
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
  nlohmann::json invoked(const std::string& name, const nlohmann::json& args) {
    testing::ProcessRun run = invoke({name, args.dump()});
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    return run.exit_code == 0 ? nlohmann::json::parse(run.out) : nlohmann::json();
  }
  // Starts kelvo-invoke without waiting for it (its output in `log`); -1 when it could
  // not start.
  pid_t start_invoke(const std::string& name, const nlohmann::json& args, const fs::path& log) {
    std::vector<std::string> argv = {KELVO_INVOKE_PATH, name, args.dump()};
    std::vector<std::string> env = {"XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
                                    "HOME=" + home_.path().string(), "KELVO_INVOKE_MEMORY_KEYRING=1"};
    std::vector<char*> a, e;
    for (auto& arg : argv) a.push_back(arg.data());
    a.push_back(nullptr);
    for (auto& var : env) e.push_back(var.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (::posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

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

// A move killed (SIGKILL) while it copies: the folder it copied into keeps only what
// was there before, once the next process starts; the history in force is untouched and
// every version reads whole. Three destinations are taken by folders the user put
// there, so the copy retries them (about 3 s) while every other file is already
// copied: the kill lands in that window, when the rest is in the target.
TEST_F(KelvoInvokeHistoryMove, AKilledMoveLeavesNoPartialCopyAfterTheNextStart) {
  ASSERT_EQ(invoke({"get_history_folder_status"}).exit_code, 0);  // makes the data folder
  const fs::path work = home_.path() / "Work";
  fs::create_directories(work);
  const std::string drive = invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                                                {"localMountPath", work.string()}}}})["id"];
  ASSERT_FALSE(drive.empty());
  std::map<std::string, std::string> bytes_of;  // version id -> its content
  for (int i = 0; i < 8; ++i) {
    const std::string file = "poster " + std::to_string(i % 2) + ".txt";
    const std::string content = "take " + std::to_string(i) + std::string(size_t(i) * 4000, char('a' + i));
    testing::put(work / file, content);
    const std::string id = invoked("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", file}})["id"];
    ASSERT_FALSE(id.empty());
    bytes_of[id] = content;
  }
  const fs::path history = data_root() / "History";
  const auto before = moved_history_bytes(history);
  ASSERT_GT(before.size(), 6u);

  const fs::path target = home_.path() / "Backup Disk/기록";
  testing::put(target / "my notes.txt", "the user's own file");
  std::vector<std::string> blocked;
  for (const auto& [rel, bytes] : before) {
    if (blocked.size() < 3 && rel.ends_with(".bin")) blocked.push_back(rel);
  }
  ASSERT_EQ(blocked.size(), 3u);
  for (const auto& rel : blocked) fs::create_directories(target / rel);

  const fs::path log = home_.path() / "killed-move.txt";
  const pid_t pid = start_invoke("set_history_folder_with_migrate",
                                 {{"path", target.string()}, {"migrate", true}, {"deleteExisting", true}}, log);
  ASSERT_GT(pid, 0);
  // Every file but the blocked ones copied whole: the move is still retrying those.
  const auto copied_all_else = [&] {
    for (const auto& [rel, bytes] : before) {
      if (std::find(blocked.begin(), blocked.end(), rel) != blocked.end()) continue;
      std::error_code ec;
      if (fs::file_size(target / rel, ec) != bytes.size() || ec) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!copied_all_else() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(copied_all_else()) << testing::slurp(log);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the move ended before it was killed: " << testing::slurp(log);
  ASSERT_GT(moved_history_bytes(target).size(), 1u) << "the killed move left its partial copy";

  // The next start removes it; the history in force stays where it was, whole.
  auto folder = invoked("get_history_folder_status", nlohmann::json::object());
  EXPECT_EQ(folder["storageKind"], "appDefault") << folder;
  EXPECT_EQ(moved_history_bytes(target), (std::map<std::string, std::string>{{"my notes.txt", "the user's own file"}}));
  for (const auto& rel : blocked) EXPECT_TRUE(fs::is_directory(target / rel)) << rel << ": the user's folder went";
  EXPECT_FALSE(fs::exists(data_root() / "Metadata/history_move_partial.json"));
  EXPECT_EQ(moved_history_bytes(history), before);
  for (int i = 0; i < 2; ++i) {
    const std::string file = "poster " + std::to_string(i) + ".txt";
    const nlohmann::json listed = invoked("get_local_history", {{"driveId", drive}, {"fileName", file}});
    ASSERT_TRUE(listed["history"]["versions"].is_array()) << listed.dump().substr(0, 2000);
    for (const auto& v : listed["history"]["versions"]) {
      const std::string id = v["id"];
      const nlohmann::json restored = invoked(
          "restore_local_history_version", {{"driveId", drive}, {"fileName", file}, {"versionId", id}, {"mode", "new_file"}});
      EXPECT_EQ(testing::slurp(fs::path(restored.value("restoredPath", ""))), bytes_of[id]) << id;
      EXPECT_FALSE(restored.contains("contentUnverified")) << id;
      bytes_of.erase(id);
    }
  }
  EXPECT_TRUE(bytes_of.empty()) << bytes_of.size() << " versions were not listed";
}

}  // namespace
}  // namespace kelvo
