// "list_directory_contents" and "search_drive_directory" on a WebDAV drive as the
// interface runs them, through kelvo-invoke: each call a process of its own on one
// data folder, the drive's password in a private Secret Service, its server a real
// Apache WebDAV server on loopback. The drive is marked mounted in its registry here
// (the mount of WebDAV drives comes through its own command).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_registry.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/apache_server.h"
#include "webdav/items/item_store.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;
using testing::ProcessRun;

class DirectoryCommandsInvokeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (!server_) return;
    server_->put_remote_file("Studio/report.txt", "r");
    server_->put_remote_file("Studio/.trash/report.txt", "hidden");
    server_->put_remote_file("Studio/Docs/report 2024.psd", "p");
    server_->put_remote_file("Studio/Docs/notes.txt", "n");
    server_->make_remote_folder("Studio/Docs/Reports");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    testing::require_keyring_bus(bus_address_);
  }

  ProcessRun invoke(std::vector<std::string> args) {
    args.insert(args.begin(), KELVO_INVOKE_PATH);
    return testing::run_process(
        std::move(args),
        {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
         "XDG_RUNTIME_DIR=" + home_.path().string(), "HOME=" + home_.path().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
        home_.path());
  }
  std::filesystem::path data_root() const { return home_.path() / "data" / "app.kelvo.desktop" / "KELVO"; }

  // Relative paths of a reply, "/" after folders; the run's error on a failure.
  std::vector<std::string> reply_paths(const ProcessRun& run) {
    if (run.exit_code != 0) return {"(failed: " + run.err + ")"};
    std::vector<std::string> paths;
    for (const auto& e : nlohmann::json::parse(run.out)) {
      paths.push_back(e["relativePath"].get<std::string>() + (e["type"] == "folder" ? "/" : ""));
    }
    return paths;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::string bus_address_;
  testing::TempFolder home_;
};

using InvokePaths = std::vector<std::string>;

TEST_F(DirectoryCommandsInvokeTest, AMountedWebdavDriveIsBrowsedAndSearchedFromItsServer) {
  const nlohmann::json drive = {{"name", "Studio"},
                                {"type", "webdav"},
                                {"serverUrl", server_->dav_url()},
                                {"username", ApacheServer::kUser},
                                {"mountPoint", "Studio"},
                                {"password", ApacheServer::kPassword}};
  ProcessRun added = invoke({"add_drive", nlohmann::json{{"newDrive", drive}}.dump()});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::string id = nlohmann::json::parse(added.out)["id"];
  auto list = [&](const std::string& folder) {
    return invoke({"list_directory_contents", nlohmann::json{{"driveId", id}, {"relativePath", folder}}.dump()});
  };

  ProcessRun unmounted = list("");
  EXPECT_EQ(unmounted.exit_code, 1);
  EXPECT_EQ(unmounted.err, "drive_not_mounted\n");
  ASSERT_TRUE(set_drive_mounted(data_root(), id, true, std::nullopt).ok());

  EXPECT_EQ(reply_paths(list("")), (InvokePaths{"Docs/", "report.txt"}));
  EXPECT_EQ(reply_paths(list("Docs/")), (InvokePaths{"Docs/Reports/", "Docs/notes.txt", "Docs/report 2024.psd"}));
  ProcessRun entry = list("Docs");
  ASSERT_EQ(entry.exit_code, 0) << entry.err;
  EXPECT_EQ(nlohmann::json::parse(entry.out)[1],
            (nlohmann::json{{"name", "notes.txt"}, {"type", "file"}, {"relativePath", "Docs/notes.txt"}}));
  // What was listed is in the drive's item store, hidden names included.
  auto stored = webdav::items_store_load_for(data_root(), id);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  std::vector<std::string> paths;
  for (const auto& [item_id, record] : *stored) paths.push_back(record.path.value_or(""));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (InvokePaths{"/.trash", "/Docs", "/Docs/Reports", "/Docs/notes.txt", "/Docs/report 2024.psd",
                          "/report.txt"}));

  ProcessRun found = invoke({"search_drive_directory", nlohmann::json{{"driveId", id}, {"query", "report"}}.dump()});
  // Names are found at any depth, from the drive's item store.
  EXPECT_EQ(reply_paths(found), (InvokePaths{"Docs/Reports/", "Docs/report 2024.psd", "report.txt"}));
  // Docs matches, and its children match by their paths.
  found = invoke({"search_drive_directory", nlohmann::json{{"driveId", id}, {"query", "DOCS"}}.dump()});
  EXPECT_EQ(reply_paths(found), (InvokePaths{"Docs/", "Docs/Reports/", "Docs/notes.txt", "Docs/report 2024.psd"}));

  // A folder that is a file on the server, and one that is not there at all.
  ProcessRun through_file = list("report.txt");
  EXPECT_EQ(through_file.exit_code, 1);
  EXPECT_EQ(through_file.err, "webdav_chain_sync_missing_folder\n");
  ProcessRun missing = list("Nowhere/deeper");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "webdav_chain_sync_missing_folder\n");
}

}  // namespace
}  // namespace kelvo
