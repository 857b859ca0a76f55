// "search_drive_directory" on a mounted WebDAV drive, through the program's dispatcher,
// against a real Apache WebDAV server: which folders the walk lists, Korean names in
// either normal form, hidden names, the listing limit and a drive without password.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/commands_fixture.h"
#include "drives/drive_registry.h"
#include "os/credentials/credential_backend.h"
#include "os/credentials/credential_store.h"
#include "os/credentials/memory_credential_backend.h"
#include "webdav/apache_server.h"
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
    nlohmann::json d = {{"name", mount_point},
                        {"type", "webdav"},
                        {"serverUrl", server_->dav_url()},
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

TEST_F(WebdavSearchTest, OnlyMatchingFoldersAreListed) {
  const std::string id = mounted_drive("Tree", ApacheServer::kPassword);
  const std::string korean = kHangulNfc + " " + kMemoNfc;
  // b does not match "report", so b/report.txt is never seen; hidden names never are.
  EXPECT_EQ(search(id, "REPORT"), (Paths{"Reports 2024/", "report.txt", "Reports 2024/summary.txt"}));
  // b matches, and so do its children by their paths.
  EXPECT_EQ(search(id, "b"), (Paths{"b/", "b/notes.txt", "b/report.txt"}));
  // Every word must match, in the name or anywhere in the path; a folder that lacks
  // one is not entered, even when a file inside would match.
  EXPECT_EQ(search(id, "2024 s"), (Paths{"Reports 2024/", "Reports 2024/summary.txt"}));
  EXPECT_EQ(search(id, "2024 summary"), Paths{});
  // The work-file keyword descends into every folder and keeps design documents only.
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

TEST_F(WebdavSearchTest, AtMostThirtyFoldersAreListed) {
  const std::string id = mounted_drive("Wide", ApacheServer::kPassword);
  // Every folder matches "d"; after the root, the most recently found folder is listed
  // next, so d40 down to d12 are listed (29) and d01 to d11 are not.
  Paths expected;
  for (int i = 1; i <= 40; ++i) expected.push_back((i < 10 ? "d0" : "d") + std::to_string(i) + "/");
  for (int i = 12; i <= 40; ++i) expected.push_back("d" + std::to_string(i) + "/x.txt");
  EXPECT_EQ(search(id, "d"), expected);
}

TEST_F(WebdavSearchTest, FoldersThatCannotBeListedAreSkipped) {
  // No password: every listing fails, the search finds nothing but does not fail.
  const std::string bare = mounted_drive("Tree", std::nullopt);
  EXPECT_EQ(search(bare, "report"), Paths{});
  const std::string wrong = mounted_drive("Tree", "not the password");
  EXPECT_EQ(search(wrong, "report"), Paths{});
  // The listing itself reports why.
  Drive drive;
  drive.id = bare;
  drive.type = "webdav";
  drive.server_url = server_->dav_url();
  drive.username = ApacheServer::kUser;
  drive.mount_point = "Tree";
  auto listed = webdav::webdav_list_drive_folder(*store_, drive, "/b/");
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "missing_password");
  ASSERT_TRUE(drive_password_set(*store_, bare, ApacheServer::kPassword).ok());
  listed = webdav::webdav_list_drive_folder(*store_, drive, " /b/ ");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<DirectoryEntry>{{"notes.txt", "file", "b/notes.txt"},
                                                   {"report.txt", "file", "b/report.txt"}}));
}

}  // namespace
}  // namespace kelvo
