// The remote tree sync of a WebDAV drive against a real Apache WebDAV server (trees
// made here): the bootstrap's depth and bounds, the chain sync's requests, the folder
// sync's entries, Unicode forms, the item resolution; a loopback stub gives what
// Apache will not (broken answers, failures, silence).
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/temp_folder.h"
#include "support/apache_server.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/items/listing_cache.h"
#include "webdav/loopback_http_stub.h"
#include "webdav/sync/chain_sync.h"
#include "webdav/sync/folder_listing.h"
#include "webdav/sync/item_lookup.h"
#include "webdav/sync/item_resolution.h"
#include "webdav/sync/remote_tree_sync.h"
#include "webdav/sync/sync_test_kit.h"
#include "webdav/webdav_drive_client.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;
using kelvo::testing::ForwardingStub;
using kelvo::testing::LoopbackHttpStub;
using kelvo::testing::stored_paths;
using kelvo::testing::sync_test_drive;
using SyncPaths = std::set<std::string>;
using SyncTargets = std::vector<std::string>;

// The same two syllables in both Unicode forms: composed they are 2 code points in 6 bytes,
// decomposed 6 code points in 18 bytes. The strings are unequal byte for byte, and the escapes
// keep them so whatever an editor does to the source.
const std::string kHanNfc = "\xED\x95\x9C\xEA\xB8\x80";                                          // 한글
const std::string kHanNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";  // 한글

// A 207 answer with `body`, or any status with none.
std::string tree_sync_answer(const std::string& body, const std::string& status = "207 Multi-Status") {
  // The length is taken from the body, so the client knows where the answer ends; an empty body
  // declares 0.
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The server and its trees are shared by the suite, while the data root and the credentials are
// new for each test, so each test starts without a store. Only `ListingFilesFollowEachFolderSync`
// changes a tree, "Prune"; a test that relies on fixed contents should use another one.
class RemoteTreeSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (!server_) return;
    server_->put_remote_file("Boot/top.txt", "t");
    server_->put_remote_file("Boot/a/one.txt", "1");
    server_->put_remote_file("Boot/a/b/two.txt", "2");
    server_->put_remote_file("Boot/a/b/c/three.txt", "3");
    server_->put_remote_file("Boot/a/b/c/d/four.txt", "4");
    server_->put_remote_file("Chain/a/b/inner.txt", "i");
    // The path x/b exists but ends in a file, which lets a chain sync find the name and still have
    // no folder to list.
    server_->put_remote_file("Chain/x/b", "a file where a folder is asked for");
    server_->put_remote_file("Hidden/.hidden", "h");
    server_->put_remote_file("Hidden/Notes/n.txt", "n");
    // Both forms must stay two separate folders on the server's disk, the composed one empty and
    // the decomposed one holding the file.
    server_->make_remote_folder("Forms/" + kHanNfc);  // empty, as a client that wrote the other form left it
    server_->put_remote_file("Forms/" + kHanNfd + "/inside.txt", "found under the decomposed form");
    server_->put_remote_file("Resolve/top.txt", "t");
    server_->put_remote_file("Resolve/sub/f.txt", "f");
    server_->make_remote_folder("Resolve/x");
    server_->put_remote_file("Resolve/y/in.txt", "y");
    server_->put_remote_file("Prune/keep.txt", "k");
    server_->put_remote_file("Prune/gone/inner.txt", "i");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    // The syncs that take a credential backend look the password up by drive id, so it is stored
    // under the id that all drives here use.
    ASSERT_TRUE(drive_password_set(creds_, kId, ApacheServer::kPassword).ok());
  }

  // Each drive made with `kId` shares one store under `root()`, whatever its server or mount
  // point. Tests use this to aim a failing server at a store that a working one filled.
  Drive drive(const std::string& mount_point) { return sync_test_drive(kId, server_->dav_url(), mount_point); }
  // Folders are asked for without a closing slash here, "/a/b", although `stored_paths` shows them
  // with one, "/a/b/".
  std::string id_of(const std::string& path) { return testing::stored_record(root(), kId, path).item_id; }
  const std::filesystem::path& root() const { return root_.path(); }

  static constexpr const char* kId = "drive_webdav_1700000000001";
  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  testing::TempFolder root_;
  MemoryCredentialBackend creds_;
};

TEST_F(RemoteTreeSyncTest, BootstrapToDepthTwoRecordsThreeLevels) {
  // Depth counts the levels below the mount point's own listing: depth 0 lists the mount point
  // alone, and depth 2 lists it, a and a/b. So the folder c is recorded as a child of a/b, but its
  // three.txt is not.
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 2).ok());
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/top.txt", "/a/", "/a/one.txt", "/a/b/", "/a/b/two.txt", "/a/b/c/"}));
  EXPECT_EQ(testing::stored_record(root(), kId, "/a/b/c").parent_id, id_of("/a/b"));
  // A direct child of the mount point hangs from the fixed root container id, as the mount point
  // has no record of its own.
  EXPECT_EQ(testing::stored_record(root(), kId, "/a").parent_id, webdav::kRootContainerId);
  // Depth 64 reaches the bottom; the store is replaced by what was found.
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 64).ok());
  // Five files and the four folders a, b, c and d.
  EXPECT_EQ(stored_paths(root(), kId).size(), 9u);
  EXPECT_TRUE(stored_paths(root(), kId).contains("/a/b/c/d/four.txt"));
}

TEST_F(RemoteTreeSyncTest, ABoundedBootstrapMergesWhatItFoundAndAStoppedOneSavesNothing) {
  // A record the server does not have stands for what a deeper crawl found earlier.
  webdav::ItemMap earlier;
  // The record is a file directly below the mount point, so `stored_paths` shows it as "/gone"
  // with no closing slash.
  earlier["item_00000000000000aa"] = {"item_00000000000000aa", std::string(webdav::kRootContainerId), "/gone",
                                      "gone", false};
  ASSERT_TRUE(webdav::webdav_write_listing(root(), kId, earlier).ok());
  // The raw bytes are kept, so that any change to the stored contents shows, even one that leaves
  // the paths alike.
  const std::string before = testing::store_bytes(root(), kId);

  webdav::CrawlBounds stop;
  int polls = 0;
  // The first poll makes `polls` 1 and answers no, the second makes it 2 and answers yes. The
  // crawl thus already has records in hand when it stops, and has to drop them.
  stop.stop_requested = [&] { return ++polls > 1; };  // after the mount point's listing
  auto stopped = webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 64, stop);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, "cancelled");
  EXPECT_EQ(testing::store_bytes(root(), kId), before);

  webdav::CrawlBounds past;
  // This deadline has passed by the time the crawl looks at it. The error is "timeout", which
  // callers can tell from the "cancelled" of a stop request.
  past.deadline = std::chrono::steady_clock::now();
  auto late = webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 64, past);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "timeout");
  EXPECT_EQ(testing::store_bytes(root(), kId), before);

  // Two records found at the mount point reach the bound: a is never listed, and
  // nothing stored is removed.
  webdav::CrawlBounds few;
  // Reaching the record bound is a success, unlike a stop or a deadline. The crawl has not seen
  // the whole tree, though, so it may add to the store but cannot conclude that "/gone" no longer
  // exists.
  few.max_records = 2;
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 64, few).ok());
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/gone", "/top.txt", "/a/"}));
  // A crawl that completes replaces the store.
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 1).ok());
  // Depth 1 lists the mount point and a. Within that depth nothing was cut short, so the result
  // stands for the whole store and "/gone" disappears.
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/top.txt", "/a/", "/a/one.txt", "/a/b/"}));
}

TEST_F(RemoteTreeSyncTest, AChainSyncListsEachMissingParentOnce) {
  // Requests reach Apache through this stub, which keeps their targets; the test can therefore
  // count what the sync sends.
  ForwardingStub counted(server_->origin());
  const Drive d = sync_test_drive(kId, counted.dav_url(), "Chain");
  // The blanks and the outer slashes are dropped: " /a/b/ " is synced as "a/b", as the path of the
  // returned entry shows.
  auto entries = webdav::webdav_sync_drive(creds_, root(), d, " /a/b/ ");
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  EXPECT_EQ(*entries, (std::vector<webdav::RemoteDirEntry>{{"inner.txt", "a/b/inner.txt", false}}));
  EXPECT_EQ(counted.targets(), (SyncTargets{"/dav/Chain/", "/dav/Chain/a/", "/dav/Chain/a/b/"}));
  // Listing the mount point also records the sibling x, but x itself is not on the path, so its
  // child b stays unknown.
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/a/", "/x/", "/a/b/", "/a/b/inner.txt"}));
  EXPECT_EQ(testing::stored_record(root(), kId, "/a/b/inner.txt").parent_id, id_of("/a/b"));

  // Every folder on the path is known now: only the folder itself is listed.
  ASSERT_TRUE(webdav::webdav_sync_drive(creds_, root(), d, "a/b").ok());
  // The targets add up over both calls; only the fourth is new.
  EXPECT_EQ(counted.targets(), (SyncTargets{"/dav/Chain/", "/dav/Chain/a/", "/dav/Chain/a/b/", "/dav/Chain/a/b/"}));
}

TEST_F(RemoteTreeSyncTest, AChainThroughAFileFailsAndSavesNothing) {
  // The folder x is found, but b inside it is a file, so the chain cannot be completed.
  auto synced = webdav::webdav_sync_drive(creds_, root(), drive("Chain"), "x/b");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message, "webdav_chain_sync_missing_folder");
  EXPECT_EQ(synced.error().kind, IoErrorKind::not_found);
  // The store was never created: even the records met on the way to x/b are not kept when the
  // chain fails.
  auto store = webdav::items_store_load_for(root(), kId);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "items_not_found");
}

TEST_F(RemoteTreeSyncTest, HiddenNamesAreLeftOutOfTheEntriesButRecorded) {
  auto entries = webdav::webdav_sync_drive(creds_, root(), drive("Hidden"), "");
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  // The filter applies to the returned entries alone; the store below still gets the hidden file.
  EXPECT_EQ(*entries, (std::vector<webdav::RemoteDirEntry>{{"Notes", "Notes", true}}));
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/.hidden", "/Notes/"}));
}

TEST_F(RemoteTreeSyncTest, AFolderStoredDecomposedIsListedUnderItsOtherForm) {
  auto top = webdav::webdav_sync_drive(creds_, root(), drive("Forms"), "");
  ASSERT_TRUE(top.ok()) << top.error().message;
  // The server holds two folders that read the same, yet the caller sees one entry, in composed
  // form.
  EXPECT_EQ(*top, (std::vector<webdav::RemoteDirEntry>{{kHanNfc, kHanNfc, true}}));
  // The composed folder lists empty; its decomposed twin holds the file.
  auto inside = webdav::webdav_sync_drive(creds_, root(), drive("Forms"), kHanNfc);
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  // The file was found in the decomposed folder, but its path is given under the composed name
  // that was asked for.
  EXPECT_EQ(*inside, (std::vector<webdav::RemoteDirEntry>{{"inside.txt", kHanNfc + "/inside.txt", false}}));
  // The file hangs from the record of the composed folder, so parent links and paths agree
  // although the server keeps it elsewhere.
  EXPECT_EQ(testing::stored_record(root(), kId, "/" + kHanNfc + "/inside.txt").parent_id, id_of("/" + kHanNfc));
}

TEST_F(RemoteTreeSyncTest, AnswersWithoutResponseElementsAreScannedForHrefs) {
  // The hrefs stand directly in the multistatus, with no response element around them, so normal
  // parsing finds no entries. They name the folder itself, a file, a subfolder and something
  // inside that subfolder.
  const std::string hrefs_only =
      "<D:multistatus xmlns:D=\"DAV:\"><D:href>/dav/L/sub/</D:href><D:href>/dav/L/sub/found.txt</D:href>"
      "<D:href>/dav/L/sub/deeper/</D:href><D:href>/dav/L/sub/deeper/x</D:href></D:multistatus>";
  const std::string root_hrefs = "<D:multistatus xmlns:D=\"DAV:\"><D:href>/dav/L/top.txt</D:href></D:multistatus>";
  LoopbackHttpStub stub(
      [&](const std::string& request) -> std::optional<std::string> {
        const std::string target = LoopbackHttpStub::target_of(request);
        return tree_sync_answer(target == "/dav/L/sub/" ? hrefs_only : root_hrefs);
      },
      false);
  // The folder listing is called directly with its access data, so this test involves neither
  // stored credentials nor a store.
  webdav::RemoteFolderAccess access{stub.base() + "/dav/", "L", "kelvo", "pw", std::nullopt};
  ::testing::internal::CaptureStderr();
  auto sub = webdav::webdav_list_folder(access, "/sub/");
  auto top = webdav::webdav_list_folder(access, "");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sub.ok()) << sub.error().message;
  // Two of the four hrefs remain: the folder itself is no child, and deeper/x lies one level too
  // far down.
  ASSERT_EQ(sub->size(), 2u);
  EXPECT_EQ((*sub)[0].name, "found.txt");
  EXPECT_FALSE((*sub)[0].is_dir);
  // The closing slash of the href marks a folder and is not part of its name.
  EXPECT_EQ((*sub)[1].name, "deeper");
  EXPECT_TRUE((*sub)[1].is_dir);
  // The log gives the trimmed path, "sub" for "/sub/", and the number of entries kept, not of
  // hrefs seen.
  EXPECT_EQ(logged, "[sync] propfind_lenient_href_scan path=sub count=2\n");
  // The mount point is never scanned: its one request lists nothing.
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->empty());
  std::vector<std::string> targets;
  for (const std::string& r : stub.requests()) targets.push_back(LoopbackHttpStub::target_of(r));
  // The scan costs a second request for the same folder, while the mount point's empty result is
  // accepted after one.
  EXPECT_EQ(targets, (SyncTargets{"/dav/L/sub/", "/dav/L/sub/", "/dav/L/"}));
}

TEST_F(RemoteTreeSyncTest, AFailedMountPointListingKeepsTheStore) {
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 1).ok());
  const std::string before = testing::store_bytes(root(), kId);
  // Without this check, two empty strings would compare equal at the end and prove nothing.
  ASSERT_FALSE(before.empty());
  LoopbackHttpStub failing([](const std::string&) { return tree_sync_answer("", "500 Broken"); }, false);
  // The id stays the same and only the server changes, so a wrong write would hit the store filled
  // above.
  const Drive broken = sync_test_drive(kId, failing.base() + "/dav/", "Boot");
  ::testing::internal::CaptureStderr();
  auto booted = webdav::webdav_bootstrap_items(creds_, root(), broken, 2);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(booted.ok());
  EXPECT_EQ(booted.error().message, "propfind_http_500");
  // The mount point has an empty path, which the log spells "(empty)".
  EXPECT_EQ(logged, "[sync] failed to list children for (empty): propfind_http_500\n");
  auto synced = webdav::webdav_sync_drive(creds_, root(), broken, "");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message, "propfind_http_500");
  // One comparison covers both the bootstrap and the sync, as either would have changed these
  // bytes by saving an empty result.
  EXPECT_EQ(testing::store_bytes(root(), kId), before);
}

// A page's folder listing and a mount's first listing wait for a silent server no
// longer than the one limit, all their requests together (each request alone would
// wait a minute).
TEST_F(RemoteTreeSyncTest, ASilentServerHoldsAListingOrAMountNoLongerThanTheWaitLimit) {
  // The stub takes the request and gives no answer, so only the client's own limits can end the
  // wait.
  LoopbackHttpStub silent([](const std::string&) { return std::optional<std::string>(); }, false);
  const Drive drive = sync_test_drive(kId, silent.base() + "/dav/", "Boot");
  const webdav::WebdavDriveClient client;
  // Room for a slow machine. It must stay well below the minute that a single request could wait,
  // or the test could no longer tell the two limits apart.
  const auto slack = std::chrono::seconds(10);

  auto started = std::chrono::steady_clock::now();
  // No deadline is passed in, so the client itself has to apply the limit.
  auto listed = client.list_folder(creds_, root(), drive, "");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "connection_failed");  // a listing reports no time-out of its own
  EXPECT_LT(std::chrono::steady_clock::now() - started, kRemoteWaitLimit + slack);

  RemoteCrawlBounds bounds;
  // Here the caller sets the deadline, and the crawl has to carry it into its requests.
  bounds.deadline = std::chrono::steady_clock::now() + kRemoteWaitLimit;
  started = std::chrono::steady_clock::now();
  auto booted = client.bootstrap_items(creds_, root(), drive, 2, bounds);
  ASSERT_FALSE(booted.ok());
  // The deadline runs out during a request, which then counts as a failed connection. A deadline
  // that has passed before the crawl starts gives "timeout" instead.
  EXPECT_EQ(booted.error().message, "connection_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, kRemoteWaitLimit + slack);
}

TEST_F(RemoteTreeSyncTest, AStoreThatCannotBeLoadedIsNeverReplacedByASync) {
  // Depth 0 is enough to create a store file, which is then overwritten with valid JSON of the
  // wrong shape.
  ASSERT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), drive("Boot"), 0).ok());
  auto file = webdav::items_store_path(root(), kId);
  ASSERT_TRUE(file.ok());
  { std::ofstream(*file, std::ios::trunc) << "[\"not a store\"]"; }
  // Taken after the overwrite, so the test asks that even the unusable contents stay as they are.
  const std::string before = testing::store_bytes(root(), kId);
  // The folder's entries still come back; the store is left as it is.
  auto top = webdav::webdav_sync_drive(creds_, root(), drive("Boot"), "");
  ASSERT_TRUE(top.ok()) << top.error().message;
  // The two entries are top.txt and a; they come from the server's answer and need no stored
  // record.
  EXPECT_EQ(top->size(), 2u);
  // A folder below the mount point depends on the stored records of its parents, so here the
  // unreadable store is an error and not just a save left out.
  auto below = webdav::webdav_sync_drive(creds_, root(), drive("Boot"), "a");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error().message, "invalid_items");
  EXPECT_EQ(testing::store_bytes(root(), kId), before);
}

// The names a listing file of the drive holds, in its order; "(none)" without the file.
std::vector<std::string> tree_sync_listing_names(const std::filesystem::path& root, const std::string& drive_id,
                                                 const std::string& container_id) {
  // Each container has its own file, named after its id, below a folder for the drive. It holds an
  // array of records.
  std::ifstream in(root / "Metadata" / "Listings" / drive_id / (container_id + ".json"));
  if (!in) return {"(none)"};
  std::vector<std::string> names;
  // The order of the file is kept and not sorted, so the tests also check the order in which names
  // are stored.
  for (const auto& record : nlohmann::json::parse(in)) names.push_back(record["name"]);
  return names;
}

TEST_F(RemoteTreeSyncTest, ListingFilesFollowEachFolderSync) {
  const Drive d = drive("Prune");
  ASSERT_TRUE(webdav::webdav_sync_drive(creds_, root(), d, "").ok());
  ASSERT_TRUE(webdav::webdav_sync_drive(creds_, root(), d, "gone").ok());
  // The id must be fetched now: once the folder's record is gone, it can no longer be looked up by
  // path, and the test still needs it to name the listing file.
  const std::string gone_id = id_of("/gone");
  EXPECT_EQ(tree_sync_listing_names(root(), kId, gone_id), std::vector<std::string>{"inner.txt"});
  // A child added on the server: the folder's listing follows.
  server_->put_remote_file("Prune/new.txt", "n");
  ASSERT_TRUE(webdav::webdav_sync_drive(creds_, root(), d, "").ok());
  // The names come out as "gone", "keep.txt", "new.txt", so the new child takes its place in the
  // order and the folder stays listed.
  EXPECT_EQ(tree_sync_listing_names(root(), kId, std::string(webdav::kRootContainerId)),
            (std::vector<std::string>{"gone", "keep.txt", "new.txt"}));
  // A folder removed on the server: its records and its listing file go.
  std::filesystem::remove_all(server_->dav_folder() / "Prune" / "gone");
  ASSERT_TRUE(webdav::webdav_sync_drive(creds_, root(), d, "").ok());
  // Only the mount point is synced, yet the record of inner.txt goes too, as it lies below the
  // removed folder.
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/keep.txt", "/new.txt"}));
  EXPECT_EQ(tree_sync_listing_names(root(), kId, gone_id), std::vector<std::string>{"(none)"});
  EXPECT_EQ(tree_sync_listing_names(root(), kId, std::string(webdav::kRootContainerId)),
            (std::vector<std::string>{"keep.txt", "new.txt"}));
}

TEST_F(RemoteTreeSyncTest, ResolvingAnItemListsItsFolder) {
  const Drive d = drive("Resolve");
  const std::string pw = ApacheServer::kPassword;
  // Resolving a container lists that one level: sub is recorded, but its f.txt appears only once
  // sub itself is resolved.
  ASSERT_TRUE(webdav::webdav_resolve_item(root(), d, webdav::kRootContainerId, pw).ok());
  EXPECT_EQ(stored_paths(root(), kId), (SyncPaths{"/top.txt", "/sub/", "/x/", "/y/"}));
  ASSERT_TRUE(webdav::webdav_resolve_item_with_password(creds_, root(), d, id_of("/sub")).ok());
  EXPECT_TRUE(stored_paths(root(), kId).contains("/sub/f.txt"));

  struct Case {
    std::string id;
    std::string code;
  };
  // A known file and an unknown id give different codes, so a caller can tell a wrong kind of item
  // from a missing one.
  for (const Case& c : {Case{id_of("/top.txt"), "not_directory"}, Case{"item_0123456789abcdef", "item_not_found"}}) {
    auto resolved = webdav::webdav_resolve_item(root(), d, c.id, pw);
    ASSERT_FALSE(resolved.ok()) << c.id;
    EXPECT_EQ(resolved.error().message, c.code) << c.id;
  }
  // Syncing a path returns the container id of the folder it names. "/" gives the root container,
  // and "/sub/" gives the same id as "/sub".
  EXPECT_EQ(*webdav::webdav_sync_path_with_password(creds_, root(), d, "/"), webdav::kRootContainerId);
  EXPECT_EQ(*webdav::webdav_sync_path_with_password(creds_, root(), d, "/sub/"), id_of("/sub"));
}

TEST_F(RemoteTreeSyncTest, AFolderThatListsEmptyIsTriedUnderItsParentChainsPath) {
  // The record of y says /x (an empty folder on the server); its name spells /y.
  webdav::ItemMap map;
  const std::string y_id = webdav::webdav_item_id("", "y");
  // Path and name disagree on purpose: the stored path leads to the empty folder x, while the name
  // under the root container leads to y, which holds in.txt.
  map[y_id] = {y_id, std::string(webdav::kRootContainerId), "/x", "y", true};
  // A folder whose chain is broken and that has no path would stand for the mount point.
  map["item_00000000000000bb"] = {"item_00000000000000bb", "item_00000000000000cc", std::nullopt, "lost", true};
  ASSERT_TRUE(webdav::webdav_write_listing(root(), kId, map).ok());
  ASSERT_TRUE(webdav::webdav_resolve_item(root(), drive("Resolve"), y_id, ApacheServer::kPassword).ok());
  // The child is recorded at "/y/in.txt" and hangs from the id that was asked for, so the folder
  // keeps its id even though its stored path was wrong.
  EXPECT_EQ(testing::stored_record(root(), kId, "/y/in.txt").parent_id, y_id);

  auto lost = webdav::webdav_resolve_item(root(), drive("Resolve"), "item_00000000000000bb", ApacheServer::kPassword);
  // The parent id is in no record, so the chain gives no path to the mount point. An error is
  // needed here, or the mount point's children would be recorded under this folder.
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message, "item_not_found");
}

TEST_F(RemoteTreeSyncTest, ItemLookupAndParentChains) {
  webdav::ItemMap map;
  map["item_0000000000000001"] = {"item_0000000000000001", std::string(webdav::kRootContainerId), "/a", "a", true};
  // This record has no path, so its place can come only from its parent.
  map["item_0000000000000002"] = {"item_0000000000000002", "item_0000000000000001", std::nullopt, "b", true};
  // The record is its own parent, the shortest possible loop.
  map["item_0000000000000003"] = {"item_0000000000000003", "item_0000000000000003", "/loop", "c", true};
  // The names are joined from the root down: a, then b, gives "/a/b".
  EXPECT_EQ(webdav::item_path_from_parents(map, "item_0000000000000002"), "/a/b");
  EXPECT_EQ(webdav::item_path_from_parents(map, webdav::kRootContainerId), "");
  // A chain that never reaches the root stops after 512 steps with what it collected.
  EXPECT_EQ(webdav::item_path_from_parents(map, "item_0000000000000003").size(), 512u * 2);
  auto b = webdav::item_lookup(map, "item_0000000000000002");
  ASSERT_TRUE(b.ok());
  // With no stored path, the one built from the parents is used, and there is no second candidate
  // to offer.
  EXPECT_EQ(b->path, "/a/b");
  EXPECT_TRUE(b->alternatives.empty());
  auto loop = webdav::item_lookup(map, "item_0000000000000003");
  ASSERT_TRUE(loop.ok());
  // A stored path comes first. The path built from the parents differs from it, so it is kept as
  // an alternative to try.
  EXPECT_EQ(loop->path, "/loop");
  ASSERT_EQ(loop->alternatives.size(), 1u);
  EXPECT_EQ(loop->alternatives[0].substr(0, 4), "c/c/");
}

TEST_F(RemoteTreeSyncTest, ALocalDriveSendsNothing) {
  ForwardingStub counted(server_->origin());
  // The local drive keeps a working server address and mount point, so only its type can hold back
  // the requests.
  Drive local = sync_test_drive(kId, counted.dav_url(), "Boot");
  local.type = "local";
  // Each call reports success for a local drive, so callers need not check the type first.
  EXPECT_TRUE(webdav::webdav_bootstrap_items(creds_, root(), local, 2).ok());
  EXPECT_TRUE(webdav::webdav_resolve_item(root(), local, webdav::kRootContainerId, "pw").ok());
  EXPECT_TRUE(webdav::webdav_chain_sync_missing_folder(root(), local, "a/b", {counted.dav_url()}).ok());
  EXPECT_TRUE(counted.targets().empty());
}

TEST_F(RemoteTreeSyncTest, ABlankPasswordIsMissingAndNothingIsSent) {
  ForwardingStub counted(server_->origin());
  const Drive d = sync_test_drive(kId, counted.dav_url(), "Boot");
  // Replaces the password that `SetUp` stored under this key. Three blanks count as no password at
  // all.
  creds_.put(kCredentialService, std::string("drive:") + kId, "   ");
  // A lambda without a result, since `ASSERT_FALSE` returns from the function it stands in. A
  // failure therefore ends only this check, and the calls after it still run.
  auto expect_missing = [](const IoStatus& status) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, "missing_password");
    EXPECT_EQ(status.error().kind, IoErrorKind::permission_denied);
  };
  expect_missing(webdav::webdav_bootstrap_items(creds_, root(), d, 2));
  auto synced = webdav::webdav_sync_drive(creds_, root(), d, "");
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error().message, "missing_password");
  expect_missing(webdav::webdav_resolve_item_with_password(creds_, root(), d, webdav::kRootContainerId));
  bool released = false;
  // The callback must not run when the password is missing, as the call ends before any of its
  // work begins.
  expect_missing(webdav::webdav_resolve_item_with_password_for(creds_, root(), d, webdav::kRootContainerId,
                                                               {[&] { released = true; }}));
  EXPECT_FALSE(released);
  auto found = webdav::webdav_sync_path_with_password(creds_, root(), d, "a");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "missing_password");
  // Checked after all the calls, so the password has to be found missing before each of them would
  // send its first request.
  EXPECT_TRUE(counted.targets().empty());
}

}  // namespace
}  // namespace kelvo
