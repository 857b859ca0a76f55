// The streamed folder listing: against Apache for the early apply of large folders,
// and against a loopback stub for the answers Apache will not give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/apache_server.h"
#include "webdav/items/item_identity.h"
#include "webdav/items/item_store.h"
#include "webdav/loopback_http_stub.h"
#include "webdav/propfind_request.h"
#include "webdav/streaming_listing.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::ApacheServer;
using kelvo::testing::LoopbackHttpStub;
using kelvo::testing::TempFolder;

constexpr const char* kStreamDrive = "drive_webdav_1700000000016";

// A drive's files in a temporary data root, and what the listing's applies did to them.
struct StreamedDrive {
  TempFolder root;
  int applies = 0;
  std::vector<std::string> names_at_apply;  // the drive's record names when the apply ended

  std::vector<std::string> names() const {
    auto map = items_store_load_domain(root.path(), kStreamDrive);
    EXPECT_TRUE(map.ok()) << map.error().message;
    std::vector<std::string> out;
    if (map.ok()) {
      for (const auto& [id, record] : *map) out.push_back(record.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  ListingApplyTarget target(const std::string& folder) {
    ListingApplyTarget t;
    t.data_root = root.path();
    t.drive_id = kStreamDrive;
    t.parent_path = "/" + folder;
    t.container_id = webdav_item_id("", folder);
    t.default_time = 1700000000;
    t.on_applied = [this] {
      ++applies;
      names_at_apply = names();
    };
    return t;
  }

  // Records one child `name` of `folder` in the store, as an earlier listing would.
  void seed(const std::string& folder, const std::string& name) {
    ListingApplyTarget t = target(folder);
    t.on_applied = nullptr;
    ASSERT_TRUE(webdav_apply_listing(t, {PropfindEntry{name, false, 1, 1.0, {}}}, MergeScope::full).ok());
  }
};

std::vector<std::string> stream_child_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> stream_sorted_names(const std::vector<PropfindEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// --- Apache ------------------------------------------------------------------------------

class StreamingListingApacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
    if (server_ == nullptr) return;
    for (const std::string& name : stream_child_names(250)) server_->put_remote_file("Big250/" + name, "x");
    for (const std::string& name : stream_child_names(199)) server_->put_remote_file("Small199/" + name, "x");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(StreamingListingApacheTest, LargeFoldersApplyTheirFirstEntriesEarlyAndSmallOnesWhole) {
  struct Case {
    std::string folder;
    int children;
    size_t applied;        // entries in the one apply
    bool stale_kept;       // a recorded child the server no longer has survives the apply
  };
  const std::vector<Case> cases = {
      {"Big250", 250, 200, true},    // adds and updates only: removals wait for the full merge
      {"Small199", 199, 199, false},  // the whole list, merged in full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    StreamedDrive drive;
    drive.seed(c.folder, "gone.txt");
    ListingApplyTarget target = drive.target(c.folder);
    auto entries = webdav_propfind_listing(server_->dav_url(), "/", c.folder, ApacheServer::kUser,
                                           ApacheServer::kPassword, &target);
    ASSERT_TRUE(entries.ok()) << entries.error().message << "\n" << server_->error_log();
    EXPECT_EQ(stream_sorted_names(*entries), stream_child_names(c.children));
    EXPECT_EQ(drive.applies, 1);
    const auto& at_apply = drive.names_at_apply;
    const bool stale_kept = std::find(at_apply.begin(), at_apply.end(), "gone.txt") != at_apply.end();
    EXPECT_EQ(stale_kept, c.stale_kept);
    EXPECT_EQ(at_apply.size(), c.applied + (stale_kept ? 1 : 0));
    EXPECT_EQ(drive.names(), at_apply);  // the listing applies once; the caller's merge completes it
  }
}

TEST_F(StreamingListingApacheTest, WithoutATargetNothingIsWritten) {
  TempFolder root;
  auto entries = webdav_propfind_listing(server_->dav_url(), "/", "Big250", ApacheServer::kUser,
                                         ApacheServer::kPassword, nullptr);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  EXPECT_EQ(entries->size(), 250u);
  EXPECT_FALSE(items_store_load_for(root.path(), kStreamDrive).ok());
}

// --- faults from a loopback stub ------------------------------------------------------

std::string stream_element(const std::string& name) {
  return "<D:response><D:href>/dav/Big/" + name +
         "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>1</D:getcontentlength>"
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
}

const std::string kStreamHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
    "<D:response><D:href>/dav/Big/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
    "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";

// The listing body of `count` children f000.txt, f001.txt, ...
std::string stream_body(int count) {
  std::string body = kStreamHead;
  for (const std::string& name : stream_child_names(count)) body += stream_element(name);
  return body + "</D:multistatus>\n";
}

std::string stream_answer_with_length(const std::string& body, uint64_t declared) {
  std::string out = "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\nContent-Length: " +
                    std::to_string(declared) + "\r\nConnection: close\r\n\r\n";
  out.reserve(out.size() + body.size());
  out += body;
  return out;
}

// `body` sent chunked in pieces of `piece` bytes, with the closing chunk.
std::string stream_answer_chunked(const std::string& body, size_t piece) {
  std::string out = "HTTP/1.1 207 Multi-Status\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
  out.reserve(body.size() + body.size() / piece * 16 + 128);
  char size[32];
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// `body` padded with white space after its opening to exactly `bytes`.
std::string stream_padded_to(std::string body, size_t bytes) {
  body.insert(kStreamHead.size(), bytes - body.size(), ' ');
  return body;
}

// The whole body of 250 children declared, cut after the element of `kept` children.
std::string stream_answer_broken_after(int kept) {
  const std::string whole = stream_body(250);
  std::string cut = kStreamHead;
  for (const std::string& name : stream_child_names(kept)) cut += stream_element(name);
  return stream_answer_with_length(cut, whole.size());
}

struct StreamFault {
  std::string what;
  std::function<std::string()> answer;
  std::string error;      // "" for success
  int applies;            // applies of the target
  size_t stored;          // records stored at the end
  std::vector<std::string> listed;  // on success: the names returned, sorted
};

TEST(StreamingListingFaultTest, AnswersAreReadToTheirRulesAndAppliedOnlyAsFarAsTheyGo) {
  const size_t cap = kPropfindBodyCap;
  const std::vector<StreamFault> cases = {
      {"a declared length one above 64 MiB is refused before the body",
       [] { return stream_answer_with_length(stream_body(250), kPropfindBodyCap + 1); }, "propfind_response_too_large", 0,
       0, {}},
      {"a body of exactly 64 MiB is read",
       [cap] { const std::string b = stream_padded_to(stream_body(250), cap); return stream_answer_with_length(b, b.size()); }, "",
       1, 200, stream_child_names(250)},
      {"a chunked body stops once more than 64 MiB arrived",
       [cap] { return stream_answer_chunked(stream_padded_to(stream_body(250), cap + (1 << 20)), 1 << 20); },
       "propfind_response_too_large", 0, 0, {}},
      {"a body broken off after 120 entries applies nothing", [] { return stream_answer_broken_after(120); }, "stream_error",
       0, 0, {}},
      {"a body broken off after 230 entries keeps the early apply", [] { return stream_answer_broken_after(230); },
       "stream_error", 1, 200, {}},
      {"a chunked body that never ends its chunks", [] {
         std::string a = stream_answer_chunked(stream_body(230), 4096);
         return a.substr(0, a.size() - 5);
       }, "stream_error", 1, 200, {}},
      {"401 is a status error like any other",
       [] { return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"); }, "propfind_http_401", 0,
       0, {}},
      {"a chunked answer of 199 entries is applied whole once",
       [] { return stream_answer_chunked(stream_body(199), 1000); }, "", 1, 199, stream_child_names(199)},
  };
  for (const StreamFault& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = c.answer();
    LoopbackHttpStub stub([&reply](const std::string&) { return reply; }, false);
    StreamedDrive drive;
    ListingApplyTarget target = drive.target("Big");
    auto entries = webdav_propfind_listing(stub.base() + "/dav/", "/", "Big", "u", "p", &target);
    if (c.error.empty()) {
      ASSERT_TRUE(entries.ok()) << entries.error().message;
      EXPECT_EQ(stream_sorted_names(*entries), c.listed);
    } else {
      ASSERT_FALSE(entries.ok());
      EXPECT_EQ(entries.error().message, c.error);
    }
    EXPECT_EQ(drive.applies, c.applies);
    if (c.stored == 0) {
      EXPECT_FALSE(items_store_load_for(drive.root.path(), kStreamDrive).ok()) << "nothing is written";
    } else {
      EXPECT_EQ(drive.names().size(), c.stored);
    }
  }
}

TEST(StreamingListingFaultTest, AnElementLeftAtTheEndIsParsedWithTheRestAndAddsNoNameTwice) {
  // After five entries, an opening tag broken by a line break inside an unclosed href:
  // the split cannot take that element, so it and all after it are parsed with the
  // rest of the body when the body ends. f001.txt is named again there, f005.txt is
  // new, and the last element never closes.
  std::string body = kStreamHead;
  for (const std::string& name : stream_child_names(5)) body += stream_element(name);
  body += "<D:href>stray<D:resp\nonse><D:href>/dav/Big/f001.txt</D:href><D:propstat><D:prop><D:resourcetype/>"
          "</D:prop></D:propstat></D:response>\n";
  body += stream_element("f005.txt");
  body += "<D:response><D:href>/dav/Big/f006.txt</D:href><D:propstat>";
  const std::string reply = stream_answer_with_length(body, body.size());
  LoopbackHttpStub stub([&reply](const std::string&) { return reply; }, false);
  auto entries = webdav_propfind_listing(stub.base() + "/dav/", "/", "Big", "u", "p", nullptr);
  ASSERT_TRUE(entries.ok()) << entries.error().message;
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, stream_child_names(6));  // in the order found, f001.txt once
}

TEST(StreamingListingFaultTest, TheFolderUrlIsCheckedBeforeAnythingIsSent) {
  LoopbackHttpStub stub([](const std::string&) { return std::string("HTTP/1.1 207 OK\r\n\r\n"); }, false);
  auto entries = webdav_propfind_listing(stub.base() + "/dav/", "/", "a/../b", "u", "p", nullptr);
  ASSERT_FALSE(entries.ok());
  EXPECT_EQ(entries.error().message, "invalid_path");
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace kelvo::webdav
