// "search_drive_directory" on a mounted WebDAV drive, through the program's dispatcher,
// against a real Apache WebDAV server: names at any depth from the drive's item store,
// which folders the search lists, Korean names in
// either normal form, hidden names, the listing limit, names with markup characters,
// and the answers when folders cannot be listed; a small loopback server shows what
// Apache will not (a failing subfolder, listings that never answer).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "support/commands_fixture.h"
#include "drives/drive_registry.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "support/apache_server.h"
#include "webdav/loopback_http_stub.h"
#include "webdav/sync/remote_tree_sync.h"
#include "webdav/webdav_directory_search.h"

namespace kelvo {
namespace {

using kelvo::testing::ApacheServer;

// 메모 and 한글 in both normal forms.
const std::string kMemoNfc = "\xEB\xA9\x94\xEB\xAA\xA8";
const std::string kMemoNfd = "\xE1\x84\x86\xE1\x85\xA6\xE1\x84\x86\xE1\x85\xA9";
const std::string kHangulNfc = "\xED\x95\x9C\xEA\xB8\x80";
const std::string kHangulNfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";

class WebdavSearchTest : public testing::CommandsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (!server_) return;
    server_->put_remote_file("Tree/report.txt", "r");
    server_->put_remote_file("Tree/b/report.txt", "r");
    server_->put_remote_file("Tree/b/notes.txt", "n");
    server_->put_remote_file("Tree/.hidden/report.txt", "h");
    server_->put_remote_file("Tree/.report.txt", "h");
    server_->put_remote_file("Tree/Reports 2024/summary.txt", "s");
    server_->put_remote_file("Tree/" + kMemoNfd + ".txt", "stored decomposed");
    server_->put_remote_file("Tree/" + kHangulNfc + " " + kMemoNfc + "/cover.PSD", "stored composed");
    server_->put_remote_file("Tree/" + kHangulNfc + " " + kMemoNfc + "/cover.psd.bak", "x");
    server_->put_remote_file("Amp/real&name.psd", "a");
    server_->put_remote_file("Amp/R&D <1>/real&name.psd", "a");
    server_->put_remote_file("Amp/'quoted' \"q\".txt", "q");
    for (int i = 1; i <= 40; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "d%02d", i);
      server_->put_remote_file(std::string("Wide/") + name + "/x.txt", "x");
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
    env_.state->services->credentials = store_;
  }

  // A registered, mounted WebDAV drive on the server's folder `mount_point`.
  std::string mounted_drive(const std::string& mount_point, const std::optional<std::string>& password) {
    return mounted_drive_at(server_->dav_url(), mount_point, password);
  }
  std::string mounted_drive_at(const std::string& server_url, const std::string& mount_point,
                               const std::optional<std::string>& password) {
    nlohmann::json d = {{"name", mount_point},
                        {"type", "webdav"},
                        {"serverUrl", server_url},
                        {"username", ApacheServer::kUser},
                        {"mountPoint", mount_point}};
    if (password) d["password"] = *password;
    std::string id = ok("add_drive", {{"newDrive", d}})["id"].get<std::string>();
    EXPECT_TRUE(set_drive_mounted(root_.path(), id, true, std::nullopt).ok());
    return id;
  }

  // The relative paths of a search's answer, with "/" after folders.
  std::vector<std::string> search(const std::string& id, const std::string& query) {
    std::vector<std::string> out;
    for (const auto& e : ok("search_drive_directory", {{"driveId", id}, {"query", query}})) {
      EXPECT_EQ(e.size(), 3u);
      std::string path = e["relativePath"];
      EXPECT_TRUE(path.ends_with(e["name"].get<std::string>())) << path;
      out.push_back(path + (e["type"] == "folder" ? "/" : ""));
    }
    return out;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::shared_ptr<MemoryCredentialBackend> store_ = std::make_shared<MemoryCredentialBackend>();
};

using Paths = std::vector<std::string>;

TEST_F(WebdavSearchTest, NamesAreFoundAtAnyDepth) {
  const std::string id = mounted_drive("Tree", ApacheServer::kPassword);
  const std::string korean = kHangulNfc + " " + kMemoNfc;
  // b does not match "report", yet b/report.txt is found; hidden names never are.
  // The answer is ordered as a listing: folders first, then by name.
  EXPECT_EQ(search(id, "REPORT"), (Paths{"Reports 2024/", "b/report.txt", "report.txt", "Reports 2024/summary.txt"}));
  EXPECT_EQ(search(id, "b"), (Paths{"b/", "b/notes.txt", "b/report.txt", korean + "/cover.psd.bak"}));
  // Every word must match, in the name or anywhere in the path.
  EXPECT_EQ(search(id, "2024 s"), (Paths{"Reports 2024/", "Reports 2024/summary.txt"}));
  EXPECT_EQ(search(id, "2024 summary"), (Paths{"Reports 2024/summary.txt"}));
  EXPECT_EQ(search(id, "notes"), (Paths{"b/notes.txt"}));
  // The work-file keyword is met by every folder and by design documents only.
  EXPECT_EQ(search(id, "작업파일"), (Paths{"b/", "Reports 2024/", korean + "/", korean + "/cover.PSD"}));
}

TEST_F(WebdavSearchTest, KoreanNamesMatchInEitherNormalForm) {
  const std::string id = mounted_drive("Tree", ApacheServer::kPassword);
  const std::string korean = kHangulNfc + " " + kMemoNfc;
  // The server holds 메모.txt decomposed; the answer gives the name composed.
  EXPECT_EQ(search(id, kMemoNfc), (Paths{korean + "/", kMemoNfc + ".txt", korean + "/cover.PSD",
                                         korean + "/cover.psd.bak"}));
  EXPECT_EQ(search(id, kMemoNfd + " txt"), (Paths{kMemoNfc + ".txt"}));
  EXPECT_EQ(search(id, kHangulNfd), (Paths{korean + "/", korean + "/cover.PSD", korean + "/cover.psd.bak"}));
}

TEST_F(WebdavSearchTest, AtMostThirtyFoldersAreListedAndTheCrawledTreeIsSearchedWhole) {
  const std::string id = mounted_drive("Wide", ApacheServer::kPassword);
  // After the root, the folders the store holds without children are listed, the
  // shallowest and then the first by name first: d01 to d29 (29), not d30 to d40.
  Paths expected;
  for (int i = 1; i <= 40; ++i) expected.push_back((i < 10 ? "d0" : "d") + std::to_string(i) + "/");
  for (int i = 1; i <= 29; ++i) expected.push_back((i < 10 ? "d0" : "d") + std::to_string(i) + "/x.txt");
  EXPECT_EQ(search(id, "d"), expected);
  // Once the tree is crawled, the store holds every file and the search finds all 40.
  auto drive = find_drive(root_.path(), id);
  ASSERT_TRUE(drive.ok() && drive->has_value());
  ASSERT_TRUE(webdav::webdav_bootstrap_items(*store_, root_.path(), **drive, 8).ok());
  EXPECT_EQ(search(id, "x.txt").size(), 40u);
}

TEST_F(WebdavSearchTest, ARootThatCannotBeListedAnswersItsCode) {
  // No password, a wrong one, nothing listening: the root listing's code, not [].
  const std::string bare = mounted_drive("Tree", std::nullopt);
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", bare}, {"query", "report"}}), "missing_password");
  const std::string wrong = mounted_drive("Tree", "not the password");
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", wrong}, {"query", "report"}}), "propfind_http_401");
  const std::string missing = mounted_drive("No such folder", ApacheServer::kPassword);
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", missing}, {"query", "report"}}), "propfind_http_404");
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);  // nothing listens on that port now
  const std::string refused =
      mounted_drive_at("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/dav/", "Tree", "pw");
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", refused}, {"query", "report"}}), "connection_failed");

  // The listing itself reports why.
  Drive drive;
  drive.id = bare;
  drive.type = "webdav";
  drive.server_url = server_->dav_url();
  drive.username = ApacheServer::kUser;
  drive.mount_point = "Tree";
  auto listed = webdav::webdav_list_drive_folder(*store_, root_.path(), drive, "/b/");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "missing_password");
  ASSERT_TRUE(drive_password_set(*store_, bare, ApacheServer::kPassword).ok());
  listed = webdav::webdav_list_drive_folder(*store_, root_.path(), drive, " /b/ ");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<DirectoryEntry>{{"notes.txt", "file", "b/notes.txt"},
                                                   {"report.txt", "file", "b/report.txt"}}));
  // A deadline already passed sends nothing.
  listed = webdav::webdav_list_drive_folder(*store_, root_.path(), drive, "b", std::chrono::steady_clock::now());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "timeout");
}

TEST_F(WebdavSearchTest, NamesWithMarkupCharactersRoundTrip) {
  // Apache writes "&" in hrefs as "&amp;": the name comes back as stored, and a folder
  // named with it is listed under its real name.
  const std::string id = mounted_drive("Amp", ApacheServer::kPassword);
  const Paths amp = {"R&D <1>/", "R&D <1>/real&name.psd", "real&name.psd"};
  EXPECT_EQ(search(id, "r"), amp);
  EXPECT_EQ(search(id, "&"), amp);
  EXPECT_EQ(search(id, "real&name.psd"), (Paths{"R&D <1>/real&name.psd", "real&name.psd"}));
  EXPECT_EQ(search(id, "\"q\""), (Paths{"'quoted' \"q\".txt"}));
}

// A listing server on loopback for what Apache will not do: each request target in
// `replies` gets its bytes, any other is read and then never answered (the connection
// stays open and silent until the server ends).
class SearchStallServer : public testing::LoopbackHttpStub {
 public:
  explicit SearchStallServer(std::map<std::string, std::string> replies)
      : LoopbackHttpStub(
            [replies = std::move(replies)](const std::string& request) -> std::optional<std::string> {
              auto reply = replies.find(LoopbackHttpStub::target_of(request));
              if (reply == replies.end()) return std::nullopt;
              return reply->second;
            },
            false) {}

  std::string dav_url() const { return base() + "/dav/"; }
  std::vector<std::string> targets() {
    std::vector<std::string> seen;
    for (const std::string& request : requests()) seen.push_back(target_of(request));
    return seen;
  }
};

// A 207 answer naming `children` (names ending in "/" are folders) of `folder`.
std::string search_stall_listing(const std::string& folder, const std::vector<std::string>& children) {
  std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + folder +
                     "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                     "</D:propstat></D:response>";
  for (const std::string& c : children) {
    body += "<D:response><D:href>" + folder + c + "</D:href><D:propstat><D:prop><D:resourcetype>" +
            (c.ends_with('/') ? "<D:collection/>" : "") + "</D:resourcetype></D:prop></D:propstat></D:response>";
  }
  body += "</D:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(WebdavSearchTest, FailingDeeperFoldersAreSkipped) {
  SearchStallServer server({
      {"/dav/Tree/", search_stall_listing("/dav/Tree/", {"r1/", "r2/", "report.txt"})},
      {"/dav/Tree/r2/", "HTTP/1.1 500 Broken\r\nContent-Length: 0\r\n\r\n"},
      {"/dav/Tree/r1/", search_stall_listing("/dav/Tree/r1/", {"inner.txt"})},
  });
  const std::string id = mounted_drive_at(server.dav_url(), "Tree", "pw");
  EXPECT_EQ(search(id, "r"), (Paths{"r1/", "r2/", "r1/inner.txt", "report.txt"}));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/dav/Tree/", "/dav/Tree/r1/", "/dav/Tree/r2/"}));
}

TEST_F(WebdavSearchTest, TheWholeWalkIsBoundInTime) {
  // The root answers; every folder below it accepts the request and never answers.
  // The walk gives up when its time is up and answers what it found.
  SearchStallServer server({{"/dav/Tree/", search_stall_listing("/dav/Tree/", {"s1/", "s2/", "s3/", "see.txt"})}});
  const std::string id = mounted_drive_at(server.dav_url(), "Tree", "pw");
  const auto start = std::chrono::steady_clock::now();
  const Paths found = search(id, "s");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(found, (Paths{"s1/", "s2/", "s3/", "see.txt"}));
  EXPECT_LT(took, webdav::kWebdavSearchTimeLimit + std::chrono::seconds(2));
  EXPECT_GE(took, webdav::kWebdavSearchTimeLimit - std::chrono::milliseconds(500));
  // One stalled folder used up what was left: no other was asked for.
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/dav/Tree/", "/dav/Tree/s1/"}));
}

TEST_F(WebdavSearchTest, ARootThatNeverAnswersEndsWithinTheBound) {
  SearchStallServer server({});
  const std::string id = mounted_drive_at(server.dav_url(), "Tree", "pw");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rejected("search_drive_directory", {{"driveId", id}, {"query", "s"}}), "connection_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, webdav::kWebdavSearchTimeLimit + std::chrono::seconds(2));
}

}  // namespace
}  // namespace kelvo
