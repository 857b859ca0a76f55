// The "About and updates" section of the Settings page in the real webview, against the
// stand-in as update feed and account hub: the tray's update event shows the offer,
// Export reveals the bundle's zip, and usage reports switched on show their payload,
// which kelvon's next launch on the same private folders sends (a launch while they
// are off sends nothing and makes no device id).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>

#include "app_updates/update_feed.h"
#include "app_updates/usage_report.h"
#include "base/json.h"
#include "cloud/device_identity.h"
#include "shell/desktop/opener.h"
#include "support/cloud_stand_in.h"
#include "support/desktop_scenario.h"
#include "support/desktop_test_support.h"
#include "support/folder_change_wait.h"
#include "support/page_scenario.h"
#include "support/private_home.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScenarioContext;

constexpr const char* kSettingsAboutMode = "settings-about";

int about_scenario(const ScenarioContext& context, json& seen) {
  // The Settings page reads the keyring.
  auto keyring = testing::SecretServiceSession::shared();
  if (!keyring.ok()) {
    seen["error"] = "no Secret Service: " + keyring.error().message;
    return 3;
  }
  testing::CloudStandIn stand_in(context.dir / "stand-in");
  if (!stand_in.start()) {
    seen["error"] = "the stand-in did not start";
    return 3;
  }
  json platforms = json::object();
  for (const char* arch : {"amd64", "arm64"}) platforms[std::string("debian-") + arch] = {{"url", "u"}, {"signature", "s"}};
  stand_in.set_update_feed(200, json({{"version", "0.7.0"},
                                      {"notes", "Quicker restores"},
                                      {"pub_date", "2025-01-15T09:30:00+09:00"},
                                      {"platforms", platforms}})
                                    .dump());
  ::setenv("KELVO_UPDATE_FEED_URLS", (stand_in.origin() + "/releases/updates/latest.json").c_str(), 1);
  ::setenv("KELVO_ACCOUNT_HUB_URL", stand_in.origin().c_str(), 1);
  auto opener = std::make_shared<desktop::RecordingOpenerBackend>();
  testing::PageRun page;
  page.driver = "settings_about_driver.js";
  page.opener = opener;
  page.tray = true;
  page.hook = [opener](desktop::DesktopApp&, desktop::PageInvocation& call) {
    if (call.name == "e2e_opener_fail") {  // no file manager from now on
      opener->fail("show");
      opener->fail("uri");
      call.respond(true, "null");
      return true;
    }
    if (call.name != "e2e_opener_calls") return false;
    call.respond(true, json(opener->calls()).dump());
    return true;
  };
  const int code = testing::run_page(context, seen, page);
  seen["reports"] = stand_in.usage_reports();
  seen["problems"] = stand_in.problems();
  return code;
}

const testing::ChildMode kAboutMode(kSettingsAboutMode, [] {
  static const testing::Scenario scenarios[] = {{"about", about_scenario}};
  return testing::run_scenario_child(scenarios);
});

// kelvon itself on the private folders under `root` (those of the scenarios), with
// `hub` as its account hub and no session bus; its output goes to `log`. Ended with
// SIGTERM (SIGKILL after 30 s) by stop() or with the object.
class KelvonLaunch {
 public:
  KelvonLaunch(const fs::path& root, const std::string& display_env, const std::string& hub, const fs::path& log) {
    std::vector<std::string> env = testing::private_home_environment(root);
    env.insert(env.end(), {display_env, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "LIBGL_ALWAYS_SOFTWARE=1",
                           "WEBKIT_DISABLE_COMPOSITING_MODE=1", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                           "KELVO_ACCOUNT_HUB_URL=" + hub});
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = KELVON_PATH;
    char* argv[] = {program.data(), nullptr};
    const fs::path home = root / "home";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~KelvonLaunch() { stop(); }
  KelvonLaunch(const KelvonLaunch&) = delete;
  KelvonLaunch& operator=(const KelvonLaunch&) = delete;

  bool started() const { return pid_ > 0; }
  // Ends the program and waits for it (its pidfd says when it has ended); true when it
  // had to be killed.
  bool stop() {
    if (pid_ <= 0) return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    bool killed = false;
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      if (::poll(&ended, 1, 30000) != 1) {
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      ::close(pidfd);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return killed;
  }

 private:
  pid_t pid_ = -1;
};

class SettingsAboutPage : public testing::DesktopScenarioTest {
 protected:
  SettingsAboutPage() : DesktopScenarioTest(kSettingsAboutMode) {}

  fs::path data_root() const { return dir_ / testing::kPageDataDir; }
  std::string display() const { return display_env_.empty() ? testing::gtk_display_env() : display_env_; }
  std::string slurp(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SettingsAboutPage, TrayOfferExportAndUsageReportsSentByTheNextLaunch) {
  testing::TempFolder hub_storage;
  testing::CloudStandIn hub(hub_storage.path());
  ASSERT_TRUE(hub.start());
  const fs::path log = dir_ / "kelvon.log";
  // A first launch of kelvon with the reports off (as they are on a fresh home): once
  // its start-up has reached the host bridge, after the usage report's turn, nothing has
  // gone to the hub and no device id exists.
  {
    KelvonLaunch first(dir_, display(), hub.origin(), log);
    ASSERT_TRUE(first.started());
    const fs::path metadata = data_root() / "Metadata";
    ASSERT_TRUE(testing::wait_for_folder_change(
        metadata, [&] { return fs::exists(metadata / "host_bridge.json"); }, std::chrono::seconds(120)))
        << slurp(log);
    first.stop();
  }
  EXPECT_TRUE(hub.usage_reports().empty());
  for (const testing::StandInRequest& r : hub.requests()) EXPECT_NE(r.path, "/api/analytics/desktop");
  EXPECT_FALSE(fs::exists(data_root() / cloud::kDeviceIdRel));

  auto result = run("about");
  json seen = testing::seen_of(result);
  ASSERT_FALSE(seen.contains("error")) << seen.dump(2) << result.output;
  EXPECT_EQ(seen["trayEntry"], true);
  EXPECT_EQ(seen["offer"], "Version 0.7.0 is available.");
  EXPECT_EQ(seen["date"], "2025-01-15 9:30:00.0 +09:00:00");
  EXPECT_EQ(seen["notes"], "Quicker restores");
  EXPECT_EQ(seen["version"], "0.1.0");
  ASSERT_EQ(seen["opener"].size(), 1u) << seen["opener"].dump();
  const std::string call = seen["opener"][0].dump();
  EXPECT_NE(call.find(".zip"), std::string::npos) << call;
  // The bundle is made and its folder shown; without a file manager the page says where
  // it is. Neither is a failure.
  const std::string exported = seen["exported"];
  const std::string folder = (data_root() / "Logs" / "Diagnostics").string();
  EXPECT_TRUE(exported.starts_with("The diagnostics bundle ‘diag_")) << exported;
  EXPECT_TRUE(exported.ends_with(".zip’ is made. Its folder ‘" + folder + "’ is open in the file manager.")) << exported;
  EXPECT_EQ(seen["exportState"], "ok");
  const std::string alone = seen["exportedNoFileManager"];
  EXPECT_TRUE(alone.starts_with("진단 번들 ‘diag_")) << alone;
  EXPECT_TRUE(alone.ends_with(".zip’을 만들었어요. 폴더를 열어 줄 파일 관리자가 없어요: 파일은 ‘" + folder + "’에 있어요."))
      << alone;
  EXPECT_EQ(seen["exportStateNoFileManager"], "ok");
  EXPECT_NE(seen["payloadOff"].get<std::string>().find("\"deviceId\":\"<device-id>\""), std::string::npos);
  EXPECT_EQ(seen["pendingNote"], "The device id is a random id made when you switch reports on.");
  EXPECT_EQ(seen["switchedOn"], true);
  // Switched on during this launch: the report goes with the next one.
  EXPECT_EQ(seen["reports"].size(), 0u);
  EXPECT_NE(seen["payloadOn"].get<std::string>().find("\"appVersion\":\"0.1.0\""), std::string::npos);
  EXPECT_EQ(seen["nextNote"], "The first report goes when KELVO next starts.");
  EXPECT_EQ(seen["problems"], json::array()) << seen["problems"].dump(2);
  EXPECT_TRUE(hub.usage_reports().empty());

  // The next launch sends exactly the payload the page showed.
  KelvonLaunch next(dir_, display(), hub.origin(), log);
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(hub.wait_for_usage_reports(1, std::chrono::seconds(120))) << slurp(log);
  EXPECT_EQ(hub.usage_reports()[0], seen["payloadOn"]);
  size_t posts = 0;
  for (const testing::StandInRequest& r : hub.requests()) {
    if (r.path != "/api/analytics/desktop") continue;
    ++posts;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.user_agent, "KELVO/" + app_updates::installed_version_text());
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.authorization, "");
  }
  EXPECT_EQ(posts, 1u);
  const json sent = json::parse(hub.usage_reports()[0]);
  EXPECT_EQ(sent["appVersion"], app_updates::installed_version_text());
  EXPECT_EQ(sent["osVersion"], app_updates::operating_system_text());
  EXPECT_NE(sent["osVersion"], "Windows");
  EXPECT_EQ(sent["deviceId"], *cloud::cloud_history_device_id(data_root()));
  next.stop();
  EXPECT_EQ(hub.problems(), std::vector<std::string>()) << slurp(log);
}

}  // namespace
}  // namespace kelvo
