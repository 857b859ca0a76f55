// A WebDAV drive mounted on the shared Apache server for the queue's entry tests: the
// drive's folder of its own, the queue's roots, entries run through the dispatch, and
// what the server and the local history hold afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_files/entry_dispatch.h"
#include "cloud_files/queue_files.h"
#include "drives/drive_registry.h"
#include "drives/drive_seeding.h"
#include "history/documents/document_get.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/apache_server.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/items/item_store.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::cloud_files {

class QueueEntriesTest : public testing::CommandsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = testing::ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    env_.state->services->credentials = std::make_shared<MemoryCredentialBackend>();
    std::filesystem::create_directories(root_.path() / "Logs");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder_ = std::string(info->test_suite_name()) + "-" + info->name();
    server_->make_remote_folder(folder_);
  }

  // Adds and mounts a WebDAV drive on this test's folder; its id. Returns once the
  // listing that follows the mount has ended, so that no later write of the item store
  // replaces what a test put there.
  std::string mount(const std::string& name = "Studio") {
    const std::string id = ok("add_drive", {{"newDrive",
                                             {{"name", name},
                                              {"type", "webdav"},
                                              {"serverUrl", server_->dav_url()},
                                              {"username", testing::ApacheServer::kUser},
                                              {"password", testing::ApacheServer::kPassword},
                                              {"mountPoint", folder_}}}})["id"];
    EXPECT_FALSE(ok("mount_drive", {{"id", id}}).is_null());
    if (DriveSeeding* seeding = env_.state->services->find<DriveSeeding>()) {
      EXPECT_TRUE(seeding->wait_idle(std::chrono::seconds(60)));
    }
    return id;
  }

  QueueEnv queue() const { return QueueEnv{root_.path(), cf_.path(), env_.state->services->credentials, env_.state}; }

  QueueOutcome run(const QueueEntry& entry) const {
    auto drives = load_drives(root_.path());
    EXPECT_TRUE(drives.ok());
    return queue_process_entry(queue(), drives.ok() ? *drives : std::vector<Drive>{}, entry);
  }

  // Points the registered drive at another server address.
  bool update_drive_server(const std::string& drive, const std::string& url) const {
    auto drives = load_drives(root_.path());
    if (!drives.ok()) return false;
    DrivesFile file;
    file.drives = *drives;
    for (Drive& d : file.drives) {
      if (d.id == drive) d.server_url = url;
    }
    return drives_json_write(root_.path(), kDrivesFileRel, file).ok();
  }

  // The item id of the file at `rel` (below the drive's folder) in the drive's store.
  std::string item_of(const std::string& drive, const std::string& rel) const {
    auto map = webdav::items_store_load_domain(root_.path(), drive);
    if (!map.ok()) return {};
    for (const auto& [id, record] : *map) {
      if (record.path == "/" + rel) return id;
    }
    return {};
  }

  // A staged copy as the provider writes one.
  std::string staged(const std::string& drive, const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = staged_copies_dir(cf_.path()) / drive / "item" / name;
    testing::put(p, bytes);
    return p.string();
  }

  std::string remote(const std::string& rel) const { return testing::slurp(server_->dav_folder() / folder_ / rel); }
  bool remote_exists(const std::string& rel) const {
    return std::filesystem::exists(server_->dav_folder() / folder_ / rel);
  }
  // Writes a file on the server dated an hour back, so that Apache hands out a strong
  // ETag for it at once (a file changed within the last second gets a weak one, which
  // never matches If-Match).
  void put_remote(const std::string& rel, const std::string& bytes) const {
    server_->put_remote_file(std::filesystem::path(folder_) / rel, bytes);
    std::filesystem::last_write_time(server_->dav_folder() / folder_ / rel,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  std::optional<std::string> etag(const std::string& rel) const {
    auto head = webdav::webdav_head(server_->dav_url(), folder_, rel, testing::ApacheServer::kUser,
                                    testing::ApacheServer::kPassword);
    return head.ok() ? head->etag : std::nullopt;
  }
  // The access-log fields of the last request with this method on `rel`.
  std::string access(const std::string& method, const std::string& rel) const {
    return server_->wait_for_access(method + " /dav/" + folder_ + "/" + rel + " HTTP/1.1");
  }

  // The reasons of the file's versions, oldest first.
  std::vector<std::string> reasons(const std::string& drive, const std::string& name) const {
    auto doc = history::local_history_get(*env_.state, drive, name, {});
    std::vector<std::string> out;
    if (doc.ok()) {
      for (const auto& v : doc->versions) out.push_back(v.reason);
    }
    return out;
  }

  std::string trace() const { return testing::slurp(root_.path() / "Logs" / "queue_trace.log"); }

  static inline testing::ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  testing::TempFolder cf_;
  std::string folder_;
};

inline QueueEntry entry_of(std::string type, std::string drive, std::string item) {
  QueueEntry e;
  e.type = std::move(type);
  e.domain_id = std::move(drive);
  e.item_id = std::move(item);
  return e;
}

}  // namespace kelvo::cloud_files
