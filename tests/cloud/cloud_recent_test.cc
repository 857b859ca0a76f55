// The cloud's recent versions in the recent-files list: the join without doubles, the
// request's row count, the cache written after every good answer and read when the
// service fails, and the list the command gives with cloud rows in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/record_kit/record_io.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_recent.h"
#include "cloud/cloud_upload_worker.h"
#include "os/credentials/credential_store.h"

namespace kelvo::cloud {
namespace {

using history::RecentFileItem;
namespace fs = std::filesystem;

// Drive and file name are fixed, so the rows of a join differ only in id, time, reason, length and
// cloud fields.
RecentFileItem item(std::string id, uint64_t ms, std::string reason = "auto_saved", std::optional<uint64_t> bytes = {}) {
  RecentFileItem r;
  r.id = std::move(id);
  r.drive_id = "d1";
  r.file_name = "poster.psd";
  r.reason = std::move(reason);
  r.timestamp_ms = ms;
  r.byte_length = bytes;
  return r;
}

// The row's own id doubles as its cloud version id, the value a local row must carry to be matched
// by key.
RecentFileItem cloud(std::string id, uint64_t ms, std::optional<uint64_t> bytes = {}) {
  RecentFileItem r = item(std::move(id), ms, "auto_saved", bytes);
  r.source = "cloud";
  r.cloud_version_id = r.id;
  return r;
}

// Keeps the order, so the comparisons below check sorting as well as which rows remain.
std::vector<std::string> ids(const std::vector<RecentFileItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Rows of one file join in two ways: by an equal cloud version id, or, for automatic saves, by
// times at most 15000 ms apart with lengths that do not contradict. From 100000, a cloud row at
// 115000 absorbs the local one and a row at 115001 does not. A length of 0 counts as unknown, so
// 100 and 0 still join while 100 and 200 stay apart.
TEST(CloudRecentJoin, AutomaticSavesSeenTwiceCollapseIntoTheCloudRow) {
  struct Case {
    std::string name;
    RecentFileItem local;
    RecentFileItem remote;
    std::vector<std::string> expected;
  } cases[] = {
      {"15000 ms apart", item("l", 100000), cloud("c", 115000), {"c"}},
      {"15001 ms apart", item("l", 100000), cloud("c", 115001), {"c", "l"}},
      {"lengths 100 and 200", item("l", 100000, "auto_saved", 100), cloud("c", 101000, 200), {"c", "l"}},
      {"lengths 100 and 0", item("l", 100000, "auto_saved", 100), cloud("c", 101000, 0), {"c"}},
      {"a saved row only by key", item("l", 100000, "saved"), cloud("c", 100000), {"l", "c"}},
  };
  for (auto& c : cases) EXPECT_EQ(ids(cloud_history_recent_cache_merge({c.local}, {c.remote}, 10)), c.expected) << c.name;

  // The reason saved rules out the join by time, so only the shared id cv_9 can drop the local
  // row. The cloud row stays although it is older, 1 against 5.
  RecentFileItem synced = item("local-1", 5, "saved");
  synced.cloud_version_id = "cv_9";
  EXPECT_EQ(ids(cloud_history_recent_cache_merge({synced}, {cloud("cv_9", 1)}, 10)), std::vector<std::string>{"cv_9"});
  // Equal times are ordered by id, descending as text: ab9 comes before ab10 because 9 is greater
  // than 1, and ab10 before its own prefix ab1.
  EXPECT_EQ(ids(cloud_history_recent_cache_merge({item("ab1", 7, "saved"), item("ab9", 7, "saved")},
                                                 {cloud("ab10", 7)}, 10)),
            (std::vector<std::string>{"ab9", "ab10", "ab1"}));
  EXPECT_TRUE(cloud_history_recent_cache_merge({item("a", 1)}, {cloud("b", 2)}, 0).empty());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class CloudRecentTest : public testing::CloudTest {
 protected:
  // A new version, uploaded.
  std::string uploaded(const std::string& content) {
    const std::string id = record_version(content);
    // The upload runs on this thread with no queue, so the service already has the version when
    // the id is returned.
    cloud_history_sync_version(*state_, nullptr, {"drive_1", "poster.bin", id}, SyncRecord::with_activity);
    return id;
  }
  fs::path cache() const { return data_.path() / std::string(kRecentCacheRel); }
  std::vector<RecentFileItem> recent(std::vector<RecentFileItem> local, size_t limit) {
    return history::cloud_history_recent(*state_, std::move(local), limit);
  }
};

// The row count asked for is not the caller's limit: 5 and 0 are raised to 60, and 500 is lowered
// to 200. A limit of 0 still asks the service and renews the cache; only the returned list is
// empty.
TEST_F(CloudRecentTest, TheRequestAsksBetweenSixtyAndTwoHundredRows) {
  uploaded("first version");
  uploaded("second version");
  auto five = recent({}, 5);
  auto many = recent({}, 500);
  auto none = recent({}, 0);
  EXPECT_EQ(stand_in_.recent_limits(), (std::vector<int>{60, 200, 60}));
  ASSERT_EQ(many.size(), 2u);
  EXPECT_EQ(many[0].source.value_or(""), "cloud");
  EXPECT_EQ(five.size(), 2u);
  EXPECT_TRUE(none.empty());
  // The cache holds the last answer, whatever the limit.
  auto cached = kit::read_json_text<TimelineRecentCache>(read_text(cache()));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->items.size(), 2u);
}

TEST_F(CloudRecentTest, AFailingServiceGivesTheCacheAndAReplacedSessionDeletesIt) {
  uploaded("a version");
  ASSERT_EQ(recent({}, 10).size(), 1u);
  ASSERT_TRUE(fs::exists(cache()));
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/timeline/recent") return false;
    res.status = 500;
    return true;
  });
  auto merged = recent({item("local-1", 1, "saved")}, 10);
  EXPECT_EQ(merged.size(), 2u);  // the cached cloud row and the local one
  // A replaced session is treated unlike a failing service: the cached rows are not shown, the
  // cache file goes and one event is sent. The local row is still listed.
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/timeline/recent") return false;
    res.status = 401;
    res.set_content(R"({"code":"session_replaced"})", "application/json");
    return true;
  });
  EXPECT_EQ(ids(recent({item("local-1", 1, "saved")}, 10)), std::vector<std::string>{"local-1"});
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_EQ(events_->count("cloud-history:session-replaced"), 1u);
}

// The text is well-formed JSON but has no items, so the cache is refused for its content, not its
// syntax. The 503 is what makes the client turn to the cache at all.
TEST_F(CloudRecentTest, ADamagedCacheIsDeleted) {
  // No answer has been cached yet, so the folder must be made first: an ofstream creates files but
  // no directories.
  fs::create_directories(cache().parent_path());
  { std::ofstream(cache()) << "{\"syncedAtMs\":1}"; }
  stand_in_.intercept([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    return true;
  });
  EXPECT_EQ(ids(recent({item("l", 1, "saved")}, 10)), std::vector<std::string>{"l"});
  EXPECT_FALSE(fs::exists(cache()));
}

// With the cloud off, the local rows are still cut to the limit, newest first. The word kept is no
// valid cache, and the test above shows that a damaged cache is deleted once it is read, so its
// survival means that the file was not touched.
TEST_F(CloudRecentTest, SwitchedOffLeavesTheCacheAlone) {
  fs::create_directories(cache().parent_path());
  { std::ofstream(cache()) << "kept"; }
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  EXPECT_EQ(ids(recent({item("b", 2, "saved"), item("a", 1, "saved")}, 1)), std::vector<std::string>{"b"});
  EXPECT_EQ(read_text(cache()), "kept");
  EXPECT_TRUE(stand_in_.requests().empty());
}

}  // namespace
}  // namespace kelvo::cloud
