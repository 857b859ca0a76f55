// A data root and a Cloud Files data root of their own for each queue test, WebDAV
// drives registered in it, and entries written into its inbox and pending list.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cloud_files/entry_dispatch.h"
#include "cloud_files/queue_entry.h"
#include "cloud_files/queue_files.h"
#include "drives/drive_records.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::testing {

// A WebDAV drive as the queue needs it: server, user, mount point.
inline Drive queue_webdav_drive(std::string id, std::string name) {
  Drive d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = "webdav";
  d.status = "online";
  d.server_url = "http://127.0.0.1:9/dav/";
  d.username = "kelvo";
  d.mount_point = "/";
  return d;
}

inline cloud_files::QueueEntry queue_entry(std::string type, std::string domain, std::string item) {
  cloud_files::QueueEntry e;
  e.type = std::move(type);
  e.domain_id = std::move(domain);
  e.item_id = std::move(item);
  return e;
}

class QueueRoots {
 public:
  QueueRoots() {
    std::filesystem::create_directories(data_.path() / "Logs");
    env.root = data_.path();
    env.cloud_files_root = cf_.path();
    env.credentials = credentials;
  }
  const std::filesystem::path& root() const { return data_.path(); }
  const std::filesystem::path& cf_root() const { return cf_.path(); }
  std::filesystem::path pending() const { return cloud_files::pending_list_path(root()); }
  std::filesystem::path inbox() const { return cloud_files::queue_inbox_dir(cf_root()); }
  std::filesystem::path staged() const { return cloud_files::staged_copies_dir(cf_root()); }
  std::filesystem::path trace() const { return root() / "Logs" / "queue_trace.log"; }

  // Registers `drives` (each with a password in the memory store).
  void register_drives(const std::vector<Drive>& drives) {
    DrivesFile file;
    file.drives = drives;
    ASSERT_TRUE(drives_json_write(root(), kDrivesFileRel, file).ok());
    for (const Drive& d : drives) ASSERT_TRUE(drive_password_set(*credentials, d.id, "pw").ok());
  }
  void write_pending(const std::vector<cloud_files::QueueEntry>& entries) {
    ASSERT_TRUE(cloud_files::pending_queue_json_write(root(), entries).ok());
  }
  std::vector<cloud_files::QueueEntry> read_pending() const {
    auto read = cloud_files::queue_read_pending(pending());
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::vector<cloud_files::QueueEntry>{};
  }
  void put_inbox(const std::string& name, const std::string& bytes) const { put(inbox() / name, bytes); }

  std::shared_ptr<MemoryCredentialBackend> credentials = std::make_shared<MemoryCredentialBackend>();
  cloud_files::QueueEnv env;

 private:
  TempFolder data_;
  TempFolder cf_;
};

}  // namespace kelvo::testing
