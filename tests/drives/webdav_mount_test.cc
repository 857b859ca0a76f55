// Mounting and unmounting WebDAV drives through the real dispatcher, with a client that
// records what the mount asks of it (the listings themselves are the WebDAV client's,
// tested on Apache in tests/webdav) and can hold the background listing until it is
// told to stop.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include "base/json.h"

#include "drives/drive_registry.h"
#include "drives/drive_seeding.h"
#include "drives/remote_drive_client.h"
#include "os/folders/known_folders.h"
#include "support/commands_fixture.h"

namespace kelvo {
namespace {

using nlohmann::json;

// One listing the mount asked for.
struct MountCall {
  std::string op;  // "reset" or "list"
  std::string drive_id;
  // Stays 0 for a reset, so an expected reset call is written {"reset", id, 0}.
  uint32_t depth = 0;
  // Memberwise equality lets a test compare the whole recorded sequence, order included, in one
  // EXPECT_EQ.
  bool operator==(const MountCall&) const = default;
};

// A client whose deep listing (depth > 2) can be held until its stop request comes.
class RecordingMountClient final : public RemoteDriveClient {
 public:
  Status probe_connection(const Drive&, const std::optional<std::string>&) const override { return {}; }
  Result<std::vector<DirectoryEntry>> search_drive(CredentialBackend&, const std::filesystem::path&, const Drive&,
                                                   const std::vector<std::string>&) const override {
    return std::vector<DirectoryEntry>{};
  }
  // Records the call before answering, so a refused reset still counts as one call. An error set
  // in reset_answer makes mount_drive fail with metadata_init_failed.
  IoStatus reset_listing(const std::filesystem::path&, const Drive& drive) const override {
    std::lock_guard lock(mutex);
    calls.push_back({"reset", drive.id, 0});
    return reset_answer;
  }
  // The depth tells the two listings of a mount apart. Depth 2 is answered at once with
  // shallow_answer, while a deeper one (the mount asks for 64) publishes its deadline and, with
  // hold_deep set, stays inside the call until a stop request or the 30 s limit.
  IoStatus bootstrap_items(CredentialBackend&, const std::filesystem::path&, const Drive& drive, uint32_t depth,
                           const RemoteCrawlBounds& bounds) const override {
    // A unique_lock, because wait_for below has to release the mutex while it sleeps; otherwise
    // recorded() and the wait functions would block for as long as the listing is held.
    std::unique_lock lock(mutex);
    calls.push_back({"list", drive.id, depth});
    if (depth <= 2) return shallow_answer;
    // Written before deep_started and under the same lock, so a test that has returned from
    // wait_deep_started() can read the deadline.
    deep_deadline = bounds.deadline;
    deep_started = true;
    changed.notify_all();
    if (!hold_deep) return {};
    // Polled as the real crawl polls before each folder; bounded so a fault ends the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A stop request does not notify `changed`, so the 5 ms timeout is what brings the loop back
    // to ask again.
    while (!bounds.stop_requested() && std::chrono::steady_clock::now() < give_up) {
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    // Asked once more after the loop, since the loop also ends on the time limit. A listing that
    // merely gave up leaves saw_stop false and fails the tests that expect a stop.
    saw_stop = bounds.stop_requested();
    // saw_stop holds the result of the latest held listing only; stops_seen adds up over all of
    // them, which is what tells two overlapping listings apart.
    stops_seen += saw_stop ? 1 : 0;
    changed.notify_all();
    return {};
  }
  // Waits until at least `n` held listings have seen their stop; false after 30 s. The worker may
  // still be on its way out then, so this does not mean the service is idle.
  bool wait_stops(int n) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return stops_seen >= n; });
  }
  bool wait_deep_started() const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [this] { return deep_started; });
  }
  std::vector<MountCall> recorded() const {
    std::lock_guard lock(mutex);
    return calls;
  }

  IoStatus reset_answer;
  // Fails by default, so a plain mount also shows that a failed shallow listing neither refuses
  // the mount nor prevents the deep one.
  IoStatus shallow_answer = failure(IoError::with_message(IoErrorKind::other, "missing_password"));
  // Set it before mount_drive: the background worker reads it once, when its deep listing begins.
  bool hold_deep = false;
  // The members below are mutable because the overridden client methods are const yet have to
  // record what they were asked.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable std::vector<MountCall> calls;
  mutable bool deep_started = false;
  mutable bool saw_stop = false;
  mutable int stops_seen = 0;
  mutable std::optional<std::chrono::steady_clock::time_point> deep_deadline;
};

// Fixture that puts the recording client and a DriveSeeding built on it into the dispatcher's
// services. It keeps its own pointers to both, so a test can watch the worker from outside while
// commands run through ok() and rejected().
class WebdavMountCommands : public testing::CommandsTest {
 protected:
  // Call it before mount_drive. The mount and the background seeding share one client, so their
  // calls land in a single ordered record. A test passes a short `time_limit` to check the
  // deadline.
  void install(std::chrono::steady_clock::duration time_limit = kDriveSeedingTimeLimit) {
    env_.state->services->provide<RemoteDriveClient>(client_);
    seeding_ = std::make_shared<DriveSeeding>(client_, time_limit);
    env_.state->services->provide<DriveSeeding>(seeding_);
  }
  std::string add_webdav(const std::string& url = "https://nas.example/dav/") {
    return ok("add_drive", {{"newDrive", {{"name", "NAS"}, {"type", "webdav"}, {"serverUrl", url},
                                          {"username", "kelvo"}, {"mountPoint", "Work"}}}})["id"];
  }
  // The kinds of the activity entries as activity_list returns them, newest first: a mount after
  // an add gives {"drive.mount", "drive.add"}.
  std::vector<std::string> kinds() {
    std::vector<std::string> found;
    for (const json& item : ok("activity_list", json::object())) found.push_back(item["kind"]);
    return found;
  }
  // The raw text rather than parsed JSON, so comparing two snapshots notices any rewrite that
  // alters the file's bytes.
  std::string drives_file() {
    std::ifstream in(root_.path() / "drives.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Rewrites drive `id`'s server address in drives.json, as an older version or a
  // hand edit may have left it.
  void store_server_url(const std::string& id, const std::string& url) {
    // Goes around the commands, so the address reaches mount_drive without having passed through
    // add_drive.
    json file = json::parse(drives_file());
    for (json& d : file["drives"]) {
      if (d["id"] == id) d["serverUrl"] = url;
    }
    std::ofstream(root_.path() / "drives.json") << file.dump(2);
  }

  std::shared_ptr<RecordingMountClient> client_ = std::make_shared<RecordingMountClient>();
  std::shared_ptr<DriveSeeding> seeding_;
};

TEST_F(WebdavMountCommands, AMountResetsListsAndSeedsInTheBackground) {
  install();
  const std::string id = add_webdav();
  json mounted = ok("mount_drive", {{"id", id}});
  // The depth 64 listing is recorded on the worker's thread; reading the record before the service
  // is idle could find only the first two calls.
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(30)));

  // The shallow listing failed (no password): the mount goes on all the same.
  EXPECT_EQ(mounted["mounted"], true);
  EXPECT_EQ(mounted["systemMountPath"], (cloud_files_sync_root() / "NAS").string());
  EXPECT_EQ(mounted["status"], "offline");
  EXPECT_EQ(client_->recorded(), (std::vector<MountCall>{{"reset", id, 0}, {"list", id, 2}, {"list", id, 64}}));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"drive.mount", "drive.add"}));

  json unmounted = ok("unmount_drive", {{"id", id}});
  EXPECT_EQ(unmounted["mounted"], false);
  EXPECT_TRUE(unmounted["systemMountPath"].is_null());
  EXPECT_TRUE(unmounted["finderSidebarRemoved"].is_null());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"drive.unmount", "drive.mount", "drive.add"}));
  // Unmounting lists nothing and resets nothing.
  EXPECT_EQ(client_->recorded().size(), 3u);
}

TEST_F(WebdavMountCommands, RefusedMountsChangeNothing) {
  install();
  struct Case {
    const char* label;
    std::string stored_url;  // written into drives.json after add_drive
    IoStatus reset_answer;
    std::string code;
    // How far the mount got: 0 when the address is refused before the client is asked for
    // anything, 1 when the reset itself fails and no listing follows.
    size_t calls;
  };
  const Case cases[] = {
      {"plain http to another machine", "http://nas.example/dav/", {}, "insecure_url", 0},
      {"plain http with upper-case scheme", "HTTP://192.0.2.7/dav/", {}, "insecure_url", 0},
      {"listing reset denied", "https://nas.example/dav/",
       failure(IoError::with_message(IoErrorKind::permission_denied, "permission_denied")),
       "metadata_init_failed: permission_denied", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new drive for each case, so an address stored by one case cannot affect the next.
    const std::string id = add_webdav();
    store_server_url(id, c.stored_url);
    client_->reset_answer = c.reset_answer;
    // The client is shared by all the cases, so its record is emptied to count only this mount's
    // calls.
    client_->calls.clear();
    // Taken after the address is stored and the drive's own activity entry exists, so any
    // difference later comes from the refused mount.
    const std::string before = drives_file();
    const size_t entries = kinds().size();
    EXPECT_EQ(rejected("mount_drive", {{"id", id}}), c.code);
    EXPECT_EQ(drives_file(), before);
    EXPECT_EQ(kinds().size(), entries);
    EXPECT_EQ(client_->recorded().size(), c.calls);
    EXPECT_EQ(seeding_->running(), 0u);
  }
  EXPECT_EQ(rejected("mount_drive", {{"id", "drive_webdav_404"}}), "drive_not_found");
}

// Plain http is accepted for the loopback address, where the same scheme to another machine is
// refused with insecure_url.
TEST_F(WebdavMountCommands, LoopbackHttpMounts) {
  install();
  const std::string id = add_webdav("http://127.0.0.1:9/dav/");
  EXPECT_EQ(ok("mount_drive", {{"id", id}})["mounted"], true);
}

TEST_F(WebdavMountCommands, TheBackgroundListingStopsAtUnmount) {
  client_->hold_deep = true;
  install();
  const std::string id = add_webdav();
  ok("mount_drive", {{"id", id}});
  ASSERT_TRUE(client_->wait_deep_started());
  EXPECT_EQ(seeding_->running(), 1u);
  ASSERT_TRUE(client_->deep_deadline.has_value());
  // The default time limit has to exceed 20 minutes by the time that has passed since the listing
  // began. It is a lower bound only, so the limit can change without touching this test.
  EXPECT_GT(*client_->deep_deadline, std::chrono::steady_clock::now() + std::chrono::minutes(20));

  ok("unmount_drive", {{"id", id}});
  // Idle first, then saw_stop: the flag is a plain bool the worker writes, and it is settled once
  // the worker has ended.
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(client_->saw_stop);
  EXPECT_EQ(seeding_->running(), 0u);
}

// Two mounts of one drive without an unmount between them: the second has to stop the first worker
// and keep its own running, so the stop count goes from 1 to 2 only at the unmount.
TEST_F(WebdavMountCommands, MountingAgainSupersedesTheEarlierListing) {
  client_->hold_deep = true;
  install();
  const std::string id = add_webdav();
  ok("mount_drive", {{"id", id}});
  ASSERT_TRUE(client_->wait_deep_started());
  ok("mount_drive", {{"id", id}});
  ASSERT_TRUE(client_->wait_stops(1));
  // The earlier worker ends; the new one still holds its listing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The stop is counted inside the listing call, a little before its worker ends, so running() may
  // still say 2 here and is polled until it drops.
  while (seeding_->running() != 1u && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(seeding_->running(), 1u);
  // Exactly one stop shows that the worker left running is not being stopped as well.
  EXPECT_EQ(client_->stops_seen, 1);
  ok("unmount_drive", {{"id", id}});
  ASSERT_TRUE(client_->wait_stops(2));
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(30)));
}

TEST_F(WebdavMountCommands, AnUnmountByAnotherProcessStopsTheListingToo) {
  client_->hold_deep = true;
  install();
  const std::string id = add_webdav();
  ok("mount_drive", {{"id", id}});
  ASSERT_TRUE(client_->wait_deep_started());
  // Only drives.json changes, as when another process on the data root unmounts.
  ASSERT_TRUE(set_drive_mounted(root_.path(), id, false, std::nullopt).ok());
  // No unmount command ran in this process, so the stop has to come from the changed drives.json
  // alone.
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(client_->saw_stop);
}

TEST_F(WebdavMountCommands, TheBackgroundListingEndsWithItsService) {
  client_->hold_deep = true;
  install();
  ok("mount_drive", {{"id", add_webdav()}});
  ASSERT_TRUE(client_->wait_deep_started());
  // The program's end: the services go, and the service stops and joins its worker.
  env_.state->services.reset();
  // The services and the fixture each hold a reference, and the destructor runs only when the last
  // one goes. client_ outlives both, so saw_stop can still be read afterwards.
  seeding_.reset();
  EXPECT_TRUE(client_->saw_stop);
}

TEST_F(WebdavMountCommands, TheBackgroundListingHasADeadline) {
  // With a limit of zero the deadline equals the moment the listing was set up, so it cannot lie
  // after the check below. hold_deep stays false, and the client returns without acting on the
  // deadline.
  install(std::chrono::milliseconds(0));
  ok("mount_drive", {{"id", add_webdav()}});
  ASSERT_TRUE(seeding_->wait_idle(std::chrono::seconds(30)));
  ASSERT_TRUE(client_->deep_deadline.has_value());
  EXPECT_LE(*client_->deep_deadline, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kelvo
