// A WebDAV drive in the running program: the drive is added and mounted through
// kelvo-invoke as the Protection page does, so its password goes into the desktop
// keyring (a private Secret Service on the test's own session bus, which kelvon is
// given too); a file changed on the server (Apache mod_dav on loopback) then becomes
// a version whose bytes are the server's new content.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

#include "e2e/e2e_support.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using kelvo::testing::ApacheServer;
using namespace std::chrono_literals;

class KelvonWebdavDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    std::string error;
    server_ = ApacheServer::start(error);
    ASSERT_TRUE(server_) << "the Apache WebDAV server did not start: " << error;
    testing::require_keyring_bus(bus_address_);
  }

  std::unique_ptr<ApacheServer> server_;
  std::string bus_address_;
};

TEST_F(KelvonWebdavDrive, AFileChangedOnTheServerBecomesAVersionOfItsNewBytes) {
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  e2e::Invoker invoke(home.path(), env, e2e::InvokeKeyring::session);

  server_->put_remote_file("Studio/brief.txt", "the brief as it was");
  const std::string id = invoke.add_webdav_drive(*server_, "Studio");
  ASSERT_FALSE(id.empty());

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  const fs::path data = home.path() / "data/app.kelvo.desktop/KELVO";
  const fs::path watcher_log = data / "Logs/webdav_watcher.log";
  // The watcher's first pass (30 s after the start) records the file as it was when
  // protection began, and notes its ETag; a change after it is a change.
  const std::string etag_key = "\"" + id + "::brief.txt\"";
  ASSERT_TRUE(wait_until([&] { return slurp(data / "Metadata/webdav_watcher_etags.json").find(etag_key) !=
                                      std::string::npos; },
                         180s))
      << slurp(watcher_log) << "\n" << slurp(log);
  const nlohmann::json first = e2e::local_versions(invoke, id, "brief.txt");
  ASSERT_EQ(first.size(), 1u) << first.dump();
  EXPECT_EQ(first[0].value("sizeBytes", uint64_t{0}), std::string("the brief as it was").size());
  const std::string ok_line = "history_ok driveId=" + id + " fileName=brief.txt";
  auto ok_lines = [&] {
    const std::string text = slurp(watcher_log);
    size_t n = 0;
    for (size_t at = text.find(ok_line); at != std::string::npos; at = text.find(ok_line, at + 1)) ++n;
    return n;
  };

  const std::string changed = "the brief the client sent back, with two more pages";
  server_->put_remote_file("Studio/brief.txt", changed);
  ASSERT_TRUE(wait_until([&] { return ok_lines() >= 2; }, 180s)) << slurp(watcher_log) << "\n" << slurp(log);

  nlohmann::json all = e2e::local_versions(invoke, id, "brief.txt");
  ASSERT_EQ(all.size(), 2u) << all.dump();
  nlohmann::json versions = nlohmann::json::array();
  for (const auto& v : all)
    if (v.value("sizeBytes", uint64_t{0}) == changed.size()) versions.push_back(v);
  ASSERT_EQ(versions.size(), 1u) << all.dump();
  // Measured against the first version, the file more than doubled.
  EXPECT_EQ(versions[0].value("reason", ""), "large_change");
  // The activity log names the watcher that recorded it.
  const nlohmann::json activity = invoke("activity_list", {{"limit", 50}});
  bool noted = false;
  for (const auto& item : activity.is_array() ? activity : nlohmann::json::array()) {
    noted = noted || (item.value("kind", "") == "history.auto_saved" && item["meta"].is_object() &&
                      item["meta"].value("note", "") == "webdav_watcher" &&
                      item["meta"].value("historyEventId", "") == versions[0].value("id", ""));
  }
  EXPECT_TRUE(noted) << activity.dump();
  // The version's bytes, restored as a copy beside the file on the server.
  const nlohmann::json restored = invoke(
      "restore_local_history_version",
      {{"driveId", id}, {"fileName", "brief.txt"}, {"versionId", versions[0].value("id", "")}, {"mode", "new_file"}});
  const std::string shown = restored.value("restoredPath", "");
  const std::string prefix = "WebDAV: Studio NAS / ";
  ASSERT_TRUE(shown.starts_with(prefix)) << restored.dump();
  EXPECT_EQ(slurp(server_->dav_folder() / "Studio" / shown.substr(prefix.size())), changed);
  EXPECT_TRUE(kelvon.running()) << slurp(log);
}

}  // namespace
}  // namespace kelvo
