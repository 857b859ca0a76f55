// A FIFO or a link in place of a state file, met through the real commands: each call
// answers promptly with the defaults, the thing is moved aside as corrupt, and a link
// is never followed out of the data root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kPromptly = std::chrono::seconds(10);

class SpecialStateFiles : public testing::CommandsTest {
 protected:
  // The reply of `name`, or none when it did not come within kPromptly. A call that
  // hangs on `fifo` is then released by opening the FIFO for writing, so that a
  // regression fails this test instead of hanging the suite.
  std::optional<CommandReply> call_within(const std::string& name, const json& args, const fs::path& fifo) {
    auto replied = std::make_shared<std::promise<CommandReply>>();
    auto answer = replied->get_future();
    std::thread([this, replied, name, args] { replied->set_value(call(name, args)); }).detach();
    if (answer.wait_for(kPromptly) == std::future_status::ready) return answer.get();
    for (int i = 0; i < 100 && answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready; ++i) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    answer.wait();
    return std::nullopt;
  }

  static void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }

  // The names in `path`'s folder that begin with its name and ".corrupt.".
  static std::vector<fs::path> corrupt_copies(const fs::path& path) {
    std::vector<fs::path> found;
    const std::string prefix = path.filename().string() + ".corrupt.";
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  }
};

struct FifoStateFileCase {
  const char* rel;
  const char* command;
};

TEST_F(SpecialStateFiles, AFifoInPlaceOfAStateFileIsMovedAsideAndTheCallAnswersPromptly) {
  const FifoStateFileCase cases[] = {
      {"drives.json", "get_drives"},
      {"Logs/activity.json", "activity_list"},
      {"Metadata/app_preferences.json", "get_settings_preferences"},
  };
  for (const FifoStateFileCase& c : cases) {
    SCOPED_TRACE(c.rel);
    const fs::path path = root_.path() / c.rel;
    make_fifo(path);
    ::testing::internal::CaptureStderr();
    std::optional<CommandReply> reply = call_within(c.command, json::object(), path);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.has_value()) << c.command << " waited on the FIFO";
    EXPECT_TRUE(reply->ok) << reply->json;
    EXPECT_NE(log.find("not_a_regular_file"), std::string::npos) << log;

    const std::vector<fs::path> aside = corrupt_copies(path);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
    EXPECT_FALSE(fs::is_fifo(fs::symlink_status(path)));
  }
  // The defaults: no drive, no activity, the preferences of a fresh data root.
  EXPECT_EQ(ok("get_drives", json::object()), json::array());
  EXPECT_EQ(ok("activity_list", json::object()), json::array());
  testing::TempFolder fresh_root;
  const json preferences = ok("get_settings_preferences", json::object());
  env_.state->root = fresh_root.path();
  EXPECT_EQ(preferences, ok("get_settings_preferences", json::object()));
}

// A link at a state file pointing out of the data root is not read through, and a
// later write replaces the link, never the file it points at.
TEST_F(SpecialStateFiles, ALinkAtAStateFileIsNotFollowed) {
  testing::TempFolder outside;
  const fs::path registry = outside.path() / "drives.json";
  const std::string outside_registry =
      R"({"v":1,"drives":[{"id":"drive_local_1","name":"Elsewhere","type":"local","status":"offline",)"
      R"("localMountPath":"/elsewhere","createdAtMs":1,"updatedAtMs":1}]})";
  testing::put(registry, outside_registry);
  fs::create_symlink(registry, root_.path() / "drives.json");

  ::testing::internal::CaptureStderr();
  std::optional<CommandReply> listed = call_within("get_drives", json::object(), registry);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE(listed->ok) << listed->json;
  EXPECT_EQ(listed->json, "[]");
  ASSERT_EQ(corrupt_copies(root_.path() / "drives.json").size(), 1u);
  EXPECT_TRUE(fs::is_symlink(corrupt_copies(root_.path() / "drives.json")[0]));

  // The drive's folder is the test's own: the add writes a sidecar into it.
  const fs::path work = outside.path() / "Work";
  fs::create_directories(work);
  ok("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"}, {"localMountPath", work.string()}}}});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_.path() / "drives.json")));
  EXPECT_EQ(testing::slurp(registry), outside_registry);

  // The same for the preferences: the outside file is never read nor written.
  const fs::path prefs = outside.path() / "app_preferences.json";
  testing::put(prefs, "{\"launchAtLogin\": false}");
  fs::create_directories(root_.path() / "Metadata");
  fs::create_symlink(prefs, root_.path() / "Metadata" / "app_preferences.json");
  ::testing::internal::CaptureStderr();
  std::optional<CommandReply> read = call_within("get_settings_preferences", json::object(), prefs);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->ok) << read->json;
  EXPECT_EQ(corrupt_copies(root_.path() / "Metadata" / "app_preferences.json").size(), 1u);
  EXPECT_EQ(testing::slurp(prefs), "{\"launchAtLogin\": false}");
}

}  // namespace
}  // namespace kelvo
