// The queue beside a WebDAV drive mounted on a real Apache server: a record for the
// drive merged by a pass makes the seed manifest list the drive's items, and the item
// lookup finds a file of the mounted tree.
#include <string>

#include <gtest/gtest.h>

#include "cloud_files/item_lookup.h"
#include "cloud_files/queue_tick.h"
#include "cloud_files/seed_manifest.h"
#include "cloud_files/queue_files.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/apache_server.h"
#include "support/commands_fixture.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::cloud_files {
namespace {

using kelvo::testing::ApacheServer;

class QueueApacheTest : public testing::CommandsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (!server_) return;
    server_->put_remote_file("Queue Tree/Poster.psd", "layers");
    server_->put_remote_file("Queue Tree/Shoots/raw.cr3", "raw");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    env_.state->services->credentials = std::make_shared<MemoryCredentialBackend>();
  }
  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  testing::TempFolder cf_root_;
};

TEST_F(QueueApacheTest, AMergedRecordOfAMountedDriveSeedsItsItems) {
  const std::string id =
      ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "webdav"}, {"serverUrl", server_->dav_url()},
                                     {"username", ApacheServer::kUser}, {"password", ApacheServer::kPassword},
                                     {"mountPoint", "Queue Tree"}}}})["id"];
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(ok("mount_drive", {{"id", id}}).is_null());
  std::filesystem::create_directories(root_.path() / "Logs");
  QueueEnv queue{root_.path(), cf_root_.path(), env_.state->services->credentials};

  testing::put(queue_inbox_dir(cf_root_.path()) / "1.json",
               R"({"type":"download","domainId":")" + id +
                   R"(","itemId":"item_0000000000000001","contentsPath":null,"timestamp":0,"attempts":0,"urgent":true})"
                   "\n");
  const TickOutcome pass = queue_tick(queue);
  EXPECT_EQ(pass.merged, 1u);
  EXPECT_TRUE(pass.manifest_written);
  const std::string manifest = testing::slurp(seed_manifest_path(cf_root_.path()));
  EXPECT_NE(manifest.find("\tStudio\\Poster.psd\t6\tPoster.psd\t0\t"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\tStudio\\Shoots\t0\tShoots\t1\t"), std::string::npos) << manifest;
  // The download of an item the drive does not have waits for a later try.
  auto pending = queue_read_pending(pending_list_path(root_.path()));
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].last_error, std::optional<std::string>("item_not_in_items"));

  // The poster's line names its item, which the lookup finds on the mounted tree.
  const size_t at = manifest.find("\tStudio\\Poster.psd\t");
  const size_t line_start = manifest.rfind('\n', at) == std::string::npos ? 0 : manifest.rfind('\n', at) + 1;
  const std::string line = manifest.substr(line_start, at - line_start);
  const std::string item_id = line.substr(line.find('\t') + 1);
  QueueEntry entry;
  entry.type = "download";
  entry.domain_id = id;
  entry.item_id = item_id;
  auto found = queue_listing_lookup(root_.path(), entry);
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->path, "Poster.psd");
  EXPECT_EQ(found->record.size, std::optional<int64_t>(6));
}

}  // namespace
}  // namespace kelvo::cloud_files
