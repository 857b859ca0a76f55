// Folder listings against a real Apache mod_dav server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/apache_server.h"
#include "webdav/multistatus_href.h"
#include "webdav/propfind.h"
#include "webdav/propfind_request.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::ApacheServer;

// One Apache server serves the whole suite, because starting and filling it for each test would be
// slow. The tests only list folders and change nothing on the server, so they can run in any
// order.
class PropfindApacheTest : public ::testing::Test {
 protected:
  // Runs once before the first test. A failed start is only stored here, and SetUp() reports it
  // for each test. release() passes ownership from the smart pointer to server_, which
  // TearDownTestSuite() deletes.
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (server_ == nullptr) return;
    // One folder with the names that trip listings up.
    server_->put_remote_file("Listing/plain.txt", "hello\n");
    // An empty file must list with size 0, which differs from the missing size of a folder.
    server_->put_remote_file("Listing/empty.bin", "");
    server_->put_remote_file("Listing/with space.txt", "x");
    server_->put_remote_file("Listing/hash#name.txt", "h");
    server_->put_remote_file("Listing/100% done.txt", "p");
    server_->put_remote_file("Listing/\xED\x95\x9C\xEA\xB8\x80.txt", "nfc");  // 한글, precomposed
    server_->put_remote_file("Listing/\xE1\x84\x86\xE1\x85\xA6\xE1\x84\x86\xE1\x85\xA9.txt", "nfd");  // 메모, decomposed
    // The hex escape ends at "n" because that is not a hex digit; a name going on with a to f
    // would be swallowed into the escape.
    server_->put_remote_file("Listing/ctl\x01name.txt", "c");
    // Listing this folder's parent at depth one must show the folder but not inner.txt; a later
    // test lists the folder itself.
    server_->put_remote_file("Listing/Odd #1 100%/inner.txt", "in");
    server_->make_remote_folder("Listing/Sub folder");
  }
  // Deleting null does nothing, so this also holds after a failed start.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp() keeps gtest from running the test body, so the tests can use
  // server_ without checking it.
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
};

// Equality compares all three fields, but ordering looks at the name alone, which is enough to
// line up two listings of the same folder.
struct Child {
  std::string name;
  bool is_dir;
  std::optional<int64_t> size;
  bool operator==(const Child&) const = default;
  bool operator<(const Child& o) const { return name < o.name; }
};

// Sorts, so that the order of the server's answer does not matter. Without with_size each size is
// blanked, which leaves names and kinds to compare.
std::vector<Child> children(const std::vector<PropfindEntry>& entries, bool with_size) {
  std::vector<Child> out;
  for (const auto& e : entries) out.push_back({e.name, e.is_dir, with_size ? e.size : std::nullopt});
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PropfindApacheTest, DepthOneListingNamesEveryChildOnce) {
  auto entries = webdav_propfind(server_->dav_url(), "/", "Listing", ApacheServer::kUser, ApacheServer::kPassword);
  ASSERT_TRUE(entries.ok()) << entries.error().message << "\n" << server_->error_log();
  // The control-character name is dropped; the decomposed name comes back in NFC.
  std::vector<Child> expected = {
      {"100% done.txt", false, 1},
      {"Odd #1 100%", true, std::nullopt},
      {"Sub folder", true, std::nullopt},
      {"empty.bin", false, 0},
      {"hash#name.txt", false, 1},
      {"plain.txt", false, 6},
      {"with space.txt", false, 1},
      {"\xEB\xA9\x94\xEB\xAA\xA8.txt", false, 3},
      {"\xED\x95\x9C\xEA\xB8\x80.txt", false, 3},
  };
  std::sort(expected.begin(), expected.end());
  // Ten children were created and nine are expected: the control-character name is missing, and so
  // is the entry for the folder itself. A child listed twice would fail too, since whole vectors
  // are compared.
  EXPECT_EQ(children(*entries, true), expected);
  for (const auto& e : *entries) {
    EXPECT_TRUE(e.modified.has_value()) << e.name;
    // Read as Unix seconds, 1.6e9 falls in September 2020, earlier than any file made by this run;
    // value_or(0) turns a missing time into a failed check.
    EXPECT_GT(e.modified.value_or(0), 1.6e9) << e.name;
  }

  // The unparsed answer gives the same children to the lenient scan.
  auto body = webdav_propfind_folder(server_->dav_url(), "/", "/Listing/", ApacheServer::kUser,
                                     ApacheServer::kPassword);
  ASSERT_TRUE(body.ok()) << body.error().message;
  auto url = webdav_folder_url(server_->dav_url(), "/", "Listing");
  ASSERT_TRUE(url.ok());
  // The scan gets the folder's base path and the server's origin, both taken from the URL built
  // for the same folder. Sizes are left out on both sides.
  EXPECT_EQ(children(webdav_lenient_href_scan(*body, listing_base_path(webdav_url_path(*url)), webdav_url_origin(*url)), false),
            children(*entries, false));
}

TEST_F(PropfindApacheTest, FolderWithUrlSyntaxInItsNameListsOnlyItsChild) {
  // "#" and "%" in the folder's name travel escaped; the server's hrefs for the folder
  // itself must be recognised as the folder, under the mount point as well.
  auto entries = webdav_propfind(server_->dav_url(), "/Listing/", "Odd #1 100%", ApacheServer::kUser,
                                 ApacheServer::kPassword);
  ASSERT_TRUE(entries.ok()) << entries.error().message << "\n" << server_->error_log();
  // A second entry here would mean that the folder had been listed as its own child.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "inner.txt");
  EXPECT_EQ((*entries)[0].size, 2);
  EXPECT_FALSE((*entries)[0].is_dir);

  // An existing folder without children is a success with an empty list, not an error.
  auto empty = webdav_propfind(server_->dav_url(), "/", "Listing/Sub folder/", ApacheServer::kUser,
                               ApacheServer::kPassword);
  ASSERT_TRUE(empty.ok()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

TEST_F(PropfindApacheTest, ServerRefusalsComeBackAsTheirStatus) {
  auto wrong = webdav_propfind(server_->dav_url(), "/", "Listing", ApacheServer::kUser, "not the password");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "propfind_http_401");
  auto missing = webdav_propfind(server_->dav_url(), "/", "No such folder", ApacheServer::kUser,
                                 ApacheServer::kPassword);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "propfind_http_404");
}

}  // namespace
}  // namespace kelvo::webdav
