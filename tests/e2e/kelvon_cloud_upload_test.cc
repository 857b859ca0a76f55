// The cloud history in the running program: signed in through kelvo-invoke, a save in
// a watched local folder becomes a version that kelvon's upload worker sends to the
// stand-in service, and the version then reads as synced with its cloud id.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "support/cloud_stand_in.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using namespace std::chrono_literals;

class KelvonCloudUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    testing::require_keyring_bus(bus_address_);
    ASSERT_TRUE(stand_in_.start());
  }
  std::string bus_address_;
  testing::TempFolder storage_;
  testing::CloudStandIn stand_in_{storage_.path()};
};

TEST_F(KelvonCloudUpload, ASaveInAWatchedFolderReachesTheCloud) {
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  env.push_back("KELVO_CLOUD_HISTORY_BASE_URL=" + stand_in_.origin());
  env.push_back("KELVO_ACCOUNT_HUB_URL=" + stand_in_.origin());
  e2e::Invoker invoke(home.path(), env, e2e::InvokeKeyring::session);

  const fs::path folder = home.path() / "Projects";
  fs::create_directories(folder);
  const std::string drive = invoke.add_local_drive("Projects", folder);
  ASSERT_FALSE(drive.empty());
  (void)invoke("apply_cloud_history_session_from_account", {{"accessToken", stand_in_.token()}});
  const nlohmann::json panel = invoke("get_kelvo_account_panel_state", nlohmann::json::object());
  ASSERT_EQ(panel.value("accountState", ""), "cloud_active") << panel.dump();

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  const std::string content = "<svg xmlns=\"http://www.w3.org/2000/svg\"><!-- " + std::string(5000, 'x') + " --></svg>";
  { std::ofstream(folder / "logo.svg") << content; }

  // The watcher's cycle, the capture and the upload worker's pass, many times slower on
  // a busy machine; the stand-in's record of a completed version is the state waited for.
  auto completed = [&] {
    for (const auto& [id, v] : stand_in_.versions())
      if (v.complete) return true;
    return false;
  };
  ASSERT_TRUE(wait_until(completed, 120s)) << slurp(log);
  const auto versions = stand_in_.versions();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions.begin()->second.byte_length, content.size());

  // The version reads as synced once the worker has recorded the outcome.
  nlohmann::json version;
  ASSERT_TRUE(wait_until(
      [&] {
        nlohmann::json reply = invoke("get_local_history", {{"driveId", drive}, {"fileName", "logo.svg"}});
        if (!reply.is_object() || !reply["history"].is_object()) return false;
        for (const auto& v : reply["history"]["versions"])
          if (v.value("cloudUploadState", "") == "synced") version = v;
        return version.is_object();
      },
      60s))
      << slurp(log);
  EXPECT_EQ(version.value("cloudVersionId", ""), versions.begin()->first);
  for (const auto& p : stand_in_.problems()) ADD_FAILURE() << "stand-in: " << p;
  EXPECT_EQ(slurp(log).find(stand_in_.token()), std::string::npos);
}

}  // namespace
}  // namespace kelvo
