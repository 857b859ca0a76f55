// The placeholder drive as a user meets it in the running program: kelvon started on a
// private home with a WebDAV drive (Apache mod_dav on loopback) mounts the sync root
// through its provider; the drive's files list there, read as the server's bytes, a
// save reaches the server and adds a version, a deletion deletes there; quitting
// unmounts, a provider killed with SIGKILL is mounted again by the next start, and the
// provider's self-test passes beside it.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/e2e_support.h"
#include "support/apache_server.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using e2e::slurp;
using e2e::wait_until;
using kelvo::testing::ApacheServer;
using namespace std::chrono_literals;

// Limits that bound only a fault on a loaded machine; every wait ends once its state
// is seen.
constexpr auto kPlaceholderDriveLimit = 180s;

// The "connect" run whose state folder is `state_home`; -1 when there is none.
pid_t placeholder_provider_of(const fs::path& state_home) {
  const std::string wanted = "XDG_STATE_HOME=" + state_home.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = slurp(e.path() / "cmdline");
    if (cmdline.find("kelvo-cloud-files") == std::string::npos || cmdline.find("connect") == std::string::npos) {
      continue;
    }
    std::string env = slurp(e.path() / "environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, wanted) == 0) return std::stoi(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return -1;
}

class KelvonPlaceholderDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    if (!e2e::have("findmnt")) GTEST_SKIP() << "findmnt is not installed";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse is not usable here";
    std::string error;
    server_ = ApacheServer::start(error);
    ASSERT_TRUE(server_) << "the Apache WebDAV server did not start: " << error;
    testing::require_keyring_bus(bus_address_);
  }
  void TearDown() override {
    // Never a mount left behind: detached when a fault kept it.
    if (!sync_root_.empty() && mounted()) {
      (void)e2e::run({"fusermount3", "-u", "-z", sync_root_.string()}, {}, home_.path() / "fusermount.log");
    }
  }

  bool mounted() {
    return e2e::run({"findmnt", "-n", "--mountpoint", sync_root_.string()}, {}, home_.path() / "findmnt.log") == 0;
  }

  testing::TempFolder home_;
  std::unique_ptr<ApacheServer> server_;
  std::string bus_address_;
  fs::path sync_root_;
};

// Whether `path` is there; false too where a mount nothing serves stands in the way.
bool listed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

nlohmann::json placeholder_drive_versions(e2e::Invoker& invoke, const std::string& drive, const std::string& file) {
  nlohmann::json reply = invoke("get_local_history", {{"driveId", drive}, {"fileName", file}});
  return reply.is_object() && reply["history"].is_object() ? reply["history"]["versions"] : nlohmann::json::array();
}

TEST_F(KelvonPlaceholderDrive, TheDriveListsReadsSavesAndDeletesThroughTheMountAndTheMountComesAndGoes) {
  const fs::path log = home_.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home_.path(), xvfb->name());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  e2e::Invoker invoke(home_.path(), env, e2e::InvokeKeyring::session);
  const fs::path state_home = home_.path() / "state";
  sync_root_ = state_home / "app.kelvo.desktop" / "KELVO" / "CloudFiles" / "SyncRoot";

  const std::string original = "the brief as it was";
  server_->put_remote_file("Studio/brief.txt", original);
  server_->put_remote_file("Studio/notes.txt", "notes to delete");
  const std::string id = invoke.add_webdav_drive(*server_, "Studio");
  ASSERT_FALSE(id.empty());
  const fs::path provider_log = state_home / "app.kelvo.desktop" / "KELVO" / "CloudFiles" / "provider.log";
  const auto why = [&] { return slurp(log) + "\n--- provider.log\n" + slurp(provider_log); };

  {
    e2e::Child kelvon({KELVON_PATH}, env, log);
    ASSERT_TRUE(kelvon.started());
    ASSERT_TRUE(wait_until([&] { return mounted(); }, kPlaceholderDriveLimit)) << why();
    const fs::path brief = sync_root_ / "Studio NAS" / "brief.txt";
    const fs::path notes = sync_root_ / "Studio NAS" / "notes.txt";
    ASSERT_TRUE(wait_until([&] { return listed(brief) && listed(notes); }, kPlaceholderDriveLimit)) << why();
    EXPECT_EQ(fs::file_size(brief), original.size());

    // A cold placeholder reads as the server's bytes (the queue downloads it).
    ASSERT_TRUE(wait_until([&] { return slurp(brief) == original; }, kPlaceholderDriveLimit)) << why();

    // A save there reaches the server and adds a version.
    const std::string saved = "the brief, saved through the placeholder drive";
    {
      std::ofstream out(brief, std::ios::binary | std::ios::trunc);
      out << saved;
    }
    const fs::path on_server = server_->dav_folder() / "Studio" / "brief.txt";
    EXPECT_TRUE(wait_until([&] { return slurp(on_server) == saved; }, kPlaceholderDriveLimit)) << why();
    EXPECT_TRUE(wait_until([&] { return !placeholder_drive_versions(invoke, id, "brief.txt").empty(); }, kPlaceholderDriveLimit)) << why();

    // A deletion there deletes on the server.
    ASSERT_TRUE(fs::remove(notes));
    EXPECT_TRUE(wait_until([&] { return !listed(server_->dav_folder() / "Studio" / "notes.txt"); },
                           kPlaceholderDriveLimit))
        << why();
    EXPECT_FALSE(listed(notes));

    // Quitting unmounts.
    kelvon.stop();
    EXPECT_TRUE(wait_until([&] { return !mounted(); }, kPlaceholderDriveLimit)) << why();
  }

  {
    e2e::Child kelvon({KELVON_PATH}, env, log);
    ASSERT_TRUE(kelvon.started());
    ASSERT_TRUE(wait_until([&] { return mounted() && placeholder_provider_of(state_home) > 0; },
                           kPlaceholderDriveLimit))
        << why();
    // The provider killed outright. Its mount goes with it, or stays behind as a mount
    // nothing serves, which the next start detaches.
    ASSERT_EQ(::kill(placeholder_provider_of(state_home), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return placeholder_provider_of(state_home) < 0; }, kPlaceholderDriveLimit)) << why();
    kelvon.stop();
  }

  {
    // The next start mounts again, served: the drive lists there.
    e2e::Child kelvon({KELVON_PATH}, env, log);
    ASSERT_TRUE(kelvon.started());
    ASSERT_TRUE(wait_until([&] { return mounted() && listed(sync_root_ / "Studio NAS" / "brief.txt"); },
                           kPlaceholderDriveLimit))
        << why();

    // The provider's self-test passes beside the running program, on its own root.
    EXPECT_EQ(e2e::run({KELVO_CF_PROVIDER_PATH, "selftest"}, env, home_.path() / "selftest.log"), 0)
        << slurp(home_.path() / "selftest.log");
    EXPECT_TRUE(mounted());
    kelvon.stop();
    EXPECT_TRUE(wait_until([&] { return !mounted(); }, kPlaceholderDriveLimit)) << why();
  }
}

}  // namespace
}  // namespace kelvo
