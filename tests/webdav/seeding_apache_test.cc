// The background listing that follows a WebDAV mount, with the real WebDAV client on a
// real Apache tree five folders deep: run to its end it records the deepest file;
// stopped by the unmount it saves nothing beyond what the mount's own shallow listing
// recorded. A gate holds the listing until the test has unmounted, so nothing depends
// on timing.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_seeding.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/commands_fixture.h"
#include "support/apache_server.h"
#include "webdav/items/item_store.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;

// The real client, whose deep listing (depth above 2) waits for its stop request when
// `gated`, then lists with the bounds it was given.
class GatedSeedClient final : public RemoteDriveClient {
 public:
  Status probe_connection(const Drive& drive, const std::optional<std::string>& password) const override {
    return real_.probe_connection(drive, password);
  }
  Result<std::vector<DirectoryEntry>> search_drive(CredentialBackend& credentials, const std::filesystem::path& root,
                                                   const Drive& drive,
                                                   const std::vector<std::string>& words) const override {
    return real_.search_drive(credentials, root, drive, words);
  }
  IoStatus reset_listing(const std::filesystem::path& root, const Drive& drive) const override {
    return real_.reset_listing(root, drive);
  }
  // A depth of 2 or less goes straight to the real client and leaves no trace here, so `held_` and
  // `deep_answer_` tell of the deep listing alone. A test must set `gated` before the mount, since
  // it is read without the mutex.
  IoStatus bootstrap_items(CredentialBackend& credentials, const std::filesystem::path& root, const Drive& drive,
                           uint32_t depth, const RemoteCrawlBounds& bounds) const override {
    if (depth > 2 && gated) {
      std::unique_lock lock(mutex_);
      // Set under the mutex and then announced, so `wait_held` sees it whether it began waiting
      // before or after this point.
      held_ = true;
      changed_.notify_all();
      // If no stop request ever comes, the listing goes on to the real client after 30 seconds
      // instead of hanging the test run.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // Nothing signals `changed_` when the stop request is raised, so it is polled every 5 ms.
      // Each wait gives up the mutex, which lets `wait_held` and `deep_answer` in meanwhile.
      while (!bounds.stop_requested() && std::chrono::steady_clock::now() < give_up) {
        changed_.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    // The gate's lock ended with its block, so the network work runs without the mutex. After a
    // stop the real client still gets called, with a stop request that is already raised.
    IoStatus listed = real_.bootstrap_items(credentials, root, drive, depth, bounds);
    if (depth > 2) {
      std::lock_guard lock(mutex_);
      deep_answer_ = listed.ok() ? "ok" : io_error_code(listed.error());
    }
    return listed;
  }
  // False means that no deep listing reached the gate within 30 seconds.
  bool wait_held() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  // Empty until a deep listing has returned; then "ok" or the error code of its failure.
  std::string deep_answer() const {
    std::lock_guard lock(mutex_);
    return deep_answer_;
  }

  bool gated = false;

 private:
  webdav::WebdavDriveClient real_;
  // Mutable because the client interface is const and `bootstrap_items` still has to record what
  // it saw.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool held_ = false;
  mutable std::string deep_answer_;
};

class SeedingApacheTest : public testing::CommandsTest {
 protected:
  // One server serves the whole suite. The raw pointer owns it from here until `TearDownTestSuite`
  // deletes it. If the start fails, the early return keeps the null pointer from being used and
  // `SetUp` reports the saved error for each test.
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (!server_) return;
    server_->put_remote_file("Seed Tree/a.txt", "a");
    server_->put_remote_file("Seed Tree/L1/b.txt", "b");
    server_->put_remote_file("Seed Tree/L1/L2/c.txt", "c");
    server_->put_remote_file("Seed Tree/L1/L2/L3/d.txt", "d");
    server_->put_remote_file("Seed Tree/L1/L2/L3/L4/e.txt", "e");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    env_.state->services->credentials = std::make_shared<MemoryCredentialBackend>();
    // The command services and the seeding share this one client, so the gate and the recorded
    // answer belong to the listing that the seeding runs.
    env_.state->services->provide<RemoteDriveClient>(client_);
    seeding_ = std::make_shared<DriveSeeding>(client_);
    env_.state->services->provide<DriveSeeding>(seeding_);
  }
  // Returns the new drive's id. With the mount point "Seed Tree", the file "Seed Tree/L1/b.txt" is
  // recorded as "/L1/b.txt".
  std::string add_seed_drive() {
    return ok("add_drive", {{"newDrive", {{"name", "Seed"}, {"type", "webdav"}, {"serverUrl", server_->dav_url()},
                                          {"username", ApacheServer::kUser}, {"password", ApacheServer::kPassword},
                                          {"mountPoint", "Seed Tree"}}}})["id"];
  }
  // A store that cannot be loaded fails the test and gives an empty set; a record without a path
  // counts as "".
  std::set<std::string> stored_paths(const std::string& id) {
    std::set<std::string> paths;
    auto map = webdav::items_store_load_domain(root_.path(), id);
    EXPECT_TRUE(map.ok());
    if (!map.ok()) return paths;
    for (const auto& [item_id, record] : *map) paths.insert(record.path.value_or(""));
    return paths;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  // The fixture is built anew for each test, so the gate starts open and no earlier answer is left
  // over.
  std::shared_ptr<GatedSeedClient> client_ = std::make_shared<GatedSeedClient>();
  std::shared_ptr<DriveSeeding> seeding_;
};

TEST_F(SeedingApacheTest, RunToItsEndTheListingRecordsTheWholeTree) {
  const std::string id = add_seed_drive();
  ok("mount_drive", {{"id", id}});
  // The deep listing runs in the background, so its answer and the store are read only once the
  // seeding is idle.
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(client_->deep_answer(), "ok");
  const auto paths = stored_paths(id);
  EXPECT_TRUE(paths.contains("/L1/L2/L3/L4/e.txt")) << ::testing::PrintToString(paths);
  EXPECT_TRUE(paths.contains("/a.txt")) << ::testing::PrintToString(paths);
}

TEST_F(SeedingApacheTest, StoppedByTheUnmountItSavesNothing) {
  client_->gated = true;
  const std::string id = add_seed_drive();
  ok("mount_drive", {{"id", id}});
  // The gate sits before the real client's call, so a held listing has sent and stored nothing
  // yet. What is read next comes from the mount's own listing.
  ASSERT_TRUE(client_->wait_held());
  const auto shallow = stored_paths(id);
  EXPECT_TRUE(shallow.contains("/L1/b.txt")) << ::testing::PrintToString(shallow);
  EXPECT_FALSE(shallow.contains("/L1/L2/L3/L4/e.txt")) << ::testing::PrintToString(shallow);

  // The unmount has to raise the stop request that the gate polls; otherwise the gate would open
  // only at its 30-second limit and the deep listing would run in full.
  ok("unmount_drive", {{"id", id}});
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(60)));
  // The whole set is compared, so neither a record added by the stopped listing nor one lost in
  // the unmount goes unnoticed.
  EXPECT_EQ(stored_paths(id), shallow);
}

}  // namespace
}  // namespace kelvo
