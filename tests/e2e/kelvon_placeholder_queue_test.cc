// The placeholder drive's queue in the running program: kelvon on a private home, a
// WebDAV drive (Apache mod_dav on loopback) added and mounted through kelvo-invoke,
// and records dropped into the queue's inbox as the provider writes them. A download
// leaves the server's bytes in the content cache, a write-back of a staged copy
// replaces the server's file and becomes a "saved" version, a deletion removes the
// file; the diagnostic command prints its report and the provider's runs are logged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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

class KelvonPlaceholderQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::have("Xvfb")) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
    std::string error;
    server_ = ApacheServer::start(error);
    ASSERT_TRUE(server_) << "the Apache WebDAV server did not start: " << error;
    testing::require_keyring_bus(bus_address_);
  }

  // A record in the inbox, written under another name first and then renamed, as the
  // provider does, so the queue never reads half of one.
  void drop(const fs::path& inbox, const std::string& name, const nlohmann::json& record) {
    fs::create_directories(inbox);
    const fs::path part = inbox / (name + ".part");
    {
      std::ofstream out(part, std::ios::binary);
      out << record.dump();
    }
    fs::rename(part, inbox / (name + ".json"));
  }

  static uint64_t now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }

  // The item id the drive's item store gives the file at `path` ("/Poster.psd"), "" while none.
  static std::string item_id_of(const fs::path& store, const std::string& path) {
    auto doc = nlohmann::json::parse(slurp(store), nullptr, false);
    std::string found;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (!found.empty()) return;
      if (j.is_object()) {
        if (j.contains("path") && j["path"] == path && j.contains("itemId") && j["itemId"].is_string()) {
          found = j["itemId"].get<std::string>();
          return;
        }
        for (const auto& [key, value] : j.items()) walk(value);
      } else if (j.is_array()) {
        for (const auto& value : j) walk(value);
      }
    };
    if (!doc.is_discarded()) walk(doc);
    return found;
  }

  std::unique_ptr<ApacheServer> server_;
  std::string bus_address_;
};

TEST_F(KelvonPlaceholderQueue, InboxRecordsDownloadWriteBackAndDeleteThroughTheRunningProgram) {
  testing::TempFolder home;
  const fs::path log = home.path() / "kelvon.log";
  auto xvfb = e2e::XDisplay::start(log, "1280x800x24");
  ASSERT_TRUE(xvfb) << "Xvfb did not start\n" << slurp(log);
  std::vector<std::string> env = e2e::kelvon_environment(home.path(), xvfb->name());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  e2e::Invoker invoke(home.path(), env, e2e::InvokeKeyring::session);

  // Dated back, so that Apache gives the file a strong ETag at once.
  server_->put_remote_file("Studio/Poster.psd", "the server's layers");
  const fs::path on_server = server_->dav_folder() / "Studio" / "Poster.psd";
  fs::last_write_time(on_server, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string id = invoke.add_webdav_drive(*server_, "Studio");
  ASSERT_FALSE(id.empty());

  e2e::Child kelvon({KELVON_PATH}, env, log);
  ASSERT_TRUE(kelvon.started());
  const fs::path data = home.path() / "data/app.kelvo.desktop/KELVO";
  const fs::path cf = home.path() / "state/app.kelvo.desktop/KELVO";
  const fs::path inbox = cf / "Queue" / "cloud-files-inbox";
  const fs::path trace = data / "Logs" / "queue_trace.log";

  // The provider's runs at start-up are logged with their prefix.
  ASSERT_TRUE(wait_until([&] { return slurp(log).find("[windows_cloud_files] seed manifest files=") != std::string::npos; },
                         180s))
      << slurp(log);

  std::string item;
  ASSERT_TRUE(wait_until([&] { return !(item = item_id_of(data / "Metadata" / "Items" / (id + ".json"), "/Poster.psd")).empty(); },
                         180s))
      << slurp(data / "Metadata" / "Items" / (id + ".json")) << "\n" << slurp(log);

  // A download: the server's bytes in Cache/<drive>/<item>/<name>.
  drop(inbox, "download-1", {{"type", "download"}, {"domainId", id}, {"itemId", item}, {"timestamp", now_ms()}});
  const fs::path cached = cf / "Cache" / id / item / "Poster.psd";
  ASSERT_TRUE(wait_until([&] { return slurp(cached) == "the server's layers"; }, 120s))
      << slurp(trace) << "\n" << slurp(log);

  // A write-back of a staged copy: the server's file replaced, a "saved" version.
  const fs::path staged = cf / "Queue" / "CloudFiles" / id / item / "Poster.psd";
  fs::create_directories(staged.parent_path());
  {
    std::ofstream out(staged, std::ios::binary);
    out << "the user's save";
  }
  drop(inbox, "modify-1",
       {{"type", "modify"},
        {"domainId", id},
        {"itemId", item},
        {"targetPath", "Poster.psd"},
        {"contentsPath", staged.string()},
        {"timestamp", now_ms()}});
  ASSERT_TRUE(wait_until([&] { return slurp(on_server) == "the user's save"; }, 120s))
      << slurp(trace) << "\n" << slurp(log);
  ASSERT_TRUE(wait_until([&] { return slurp(trace).find("modify_history_ok domainId=" + id) != std::string::npos; }, 120s))
      << slurp(trace) << "\n" << slurp(log);
  const nlohmann::json versions = e2e::local_versions(invoke, id, "Poster.psd");
  ASSERT_EQ(versions.size(), 1u) << versions.dump();
  EXPECT_EQ(versions[0].value("reason", ""), "saved");
  EXPECT_EQ(versions[0].value("sizeBytes", uint64_t{0}), std::string("the user's save").size());
  // The staged copy goes when the entry is finished, after the ETag of what now stands
  // is asked for, a moment after the history's line.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(staged); }, 120s)) << slurp(trace);

  // A deletion: the file gone from the server.
  drop(inbox, "delete-1",
       {{"type", "delete"}, {"domainId", id}, {"itemId", item}, {"targetPath", "Poster.psd"}, {"timestamp", now_ms()}});
  ASSERT_TRUE(wait_until([&] { return !fs::exists(on_server); }, 120s)) << slurp(trace) << "\n" << slurp(log);

  // The diagnostic's report names the item store and the drive's file in it.
  const fs::path diagnostic = home.path() / "diagnostic.log";
  EXPECT_EQ(e2e::run({KELVO_INVOKE_PATH, "get_file_provider_items_diagnostic", "{}"}, env, diagnostic, 60s), 0)
      << slurp(diagnostic);
  const std::string report = slurp(diagnostic);
  EXPECT_NE(report.find("store_root="), std::string::npos) << report;
  EXPECT_NE(report.find("items_dir_exists=true"), std::string::npos) << report;
  EXPECT_NE(report.find(id + ".json size="), std::string::npos) << report;

  EXPECT_TRUE(kelvon.running()) << slurp(log);
  kelvon.stop();
  // The program's end also ends the provider's connection and unregisters it.
  EXPECT_NE(slurp(log).find("[windows_cloud_files] "), std::string::npos) << slurp(log);
  EXPECT_EQ(slurp("/proc/self/mounts").find((cf / "CloudFiles" / "SyncRoot").string()), std::string::npos)
      << slurp("/proc/self/mounts");
}

}  // namespace
}  // namespace kelvo
