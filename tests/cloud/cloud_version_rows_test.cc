// Version rows completed from the local history, a file's page of cloud versions as
// the service is asked for it, and the local recent rows completed before the cloud's
// rows are joined with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/cloud_fixture.h"
#include "cloud/cloud_recent.h"
#include "cloud/cloud_version_rows.h"
#include "history/documents/file_history.h"
#include "history/location/stable_file_ids.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::cloud {
namespace {

using history::LocalHistoryBranch;
using history::LocalHistoryVersion;
using history::RecentFileItem;

class CloudVersionRows : public testing::CloudTest {
 protected:
  // Writes the history of "poster.psd" on drive_1 with `versions` and `branches`.
  void write_history(std::vector<LocalHistoryVersion> versions, std::vector<LocalHistoryBranch> branches = {}) {
    // Nothing is stored until commit(), and the assignments replace the whole lists instead of
    // adding to them. A failed ASSERT leaves only this helper, so the calling test would run on.
    auto h = history::FileHistory::open_for_write(*state_, "drive_1", history::FileKey::of("poster.psd"));
    ASSERT_TRUE(h.ok());
    h->edit().versions = std::move(versions);
    h->edit().branches = std::move(branches);
    ASSERT_TRUE(h->commit(history::load_history_storage_pools_config(data_.path())).ok());
  }
  static LocalHistoryVersion version(const std::string& id) {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = 1000;
    v.reason = "saved";
    // row() sets no length, so a 77 in a merged row shows that it came from the local version.
    v.size_bytes = 77;
    return v;
  }
  static RecentFileItem row(const std::string& id, const std::string& file = "poster.psd") {
    RecentFileItem r;
    r.id = id;
    r.drive_id = "drive_1";
    r.file_name = file;
    r.reason = "saved";
    r.timestamp_ms = 1000;
    return r;
  }
};

TEST_F(CloudVersionRows, ARowTakesWhatItsLocalVersionKnows) {
  LocalHistoryVersion v = version("ev_1");
  v.cloud_version_id = std::string("cv_1");
  v.pinned = true;
  v.milestone_title = std::string("Final");
  v.branch_id = std::string("take/red");
  v.commit_kind = std::string("delta");
  v.parent_ids = {"ev_0"};
  v.semantic_mode = std::string("adapter");
  v.storage_pool_id = std::string("pool_a");
  LocalHistoryBranch take{"take/red", " take ", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // ev_0 stays bare, so a single merge shows a version with everything set beside one with nothing
  // extra.
  write_history({version("ev_0"), v}, {take});
  auto stable = history::get_or_create_stable_file_id(data_.path(), "drive_1", "poster.psd");
  ASSERT_TRUE(stable.ok());

  RecentFileItem r = row("ev_1");
  r.summary = "  ";
  // A wrong id on purpose: the file's recorded id must replace what the row brought.
  r.stable_file_id = "not-the-file's";
  const auto out = cloud_history_merge_version_rows(*state_, {r, row("ev_0"), row("cv_x")});
  ASSERT_EQ(out.size(), 3u);
  const RecentFileItem& a = out[0];
  EXPECT_EQ(a.source, "cloud");  // its version went to the cloud
  EXPECT_EQ(a.cloud_version_id, "cv_1");
  EXPECT_EQ(a.stable_file_id, *stable);
  EXPECT_TRUE(a.pinned);
  EXPECT_EQ(a.milestone_title, "Final");
  EXPECT_EQ(a.summary, "Final");  // a blank summary takes the milestone title
  EXPECT_EQ(a.branch_id, "take/red");
  EXPECT_EQ(a.branch_type, "take");  // the branch's own type, trimmed
  EXPECT_EQ(a.commit_kind, "delta");
  EXPECT_EQ(a.parent_ids, std::vector<std::string>{"ev_0"});
  EXPECT_EQ(a.semantic_mode, "adapter");
  EXPECT_EQ(a.byte_length, 77u);
  EXPECT_EQ(a.storage_pool_id, "pool_a");
  // Source and storage are separate answers: this row is "cloud" by source, for its cloud id, and
  // still "local" by storage.
  EXPECT_EQ(a.storage, (history::RecentItemStorage{"local", std::nullopt, std::nullopt}));
  EXPECT_FALSE(a.reason_label.empty());

  EXPECT_EQ(out[1].source, "local");
  EXPECT_EQ(out[1].cloud_version_id, std::nullopt);
  EXPECT_EQ(out[1].branch_type, "main");
  // No version of that id: only the defaults.
  EXPECT_EQ(out[2].source, "local");
  // The length belongs to a version, and none matched cv_x. The stable id belongs to the file, so
  // this row gets it all the same.
  EXPECT_EQ(out[2].byte_length, std::nullopt);
  EXPECT_EQ(out[2].stable_file_id, *stable);
}

TEST_F(CloudVersionRows, ACloudRowFindsItsVersionByCloudIdAndKeepsItsOwnId) {
  LocalHistoryVersion v = version("ev_1");
  // The version's own id is ev_1, so a row with id cv_7 can match it only through this field.
  v.cloud_version_id = std::string("cv_7");
  v.is_milestone = true;
  write_history({v});
  RecentFileItem r = row("cv_7");
  r.source = "cloud";
  r.cloud_version_id = "cv_7";
  r.branch_id = "dev";
  r.branch_type = " weird ";
  const auto out = cloud_history_merge_version_rows(*state_, {r});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "cv_7");
  EXPECT_EQ(out[0].cloud_version_id, "cv_7");
  EXPECT_TRUE(out[0].is_milestone);
  EXPECT_EQ(out[0].byte_length, 77u);
  EXPECT_EQ(out[0].branch_type, "weird");  // no such branch in the file: the row's own, trimmed
}

TEST_F(CloudVersionRows, AFileWithoutAHistoryGetsTheDefaults) {
  const auto out = cloud_history_merge_version_rows(*state_, {row("ev_1", "nothing.psd")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, "local");
  EXPECT_EQ(out[0].storage->type, "local");
  EXPECT_EQ(out[0].branch_type, "main");
  // No stable id was made for this file beforehand, and the merge reports none.
  EXPECT_EQ(out[0].stable_file_id, std::nullopt);
}

// The local recent rows are completed before the join: a local row whose version has
// since gone to the cloud is stood for by the cloud's row of it.
TEST_F(CloudVersionRows, TheRecentListCompletesItsLocalRowsBeforeTheJoin) {
  // The row passed in below carries no cloud id; only the stored version links ev_1 to cv_1.
  // Joined before that link is filled in, the two would look like different versions and the list
  // would hold both.
  LocalHistoryVersion v = version("ev_1");
  v.cloud_version_id = std::string("cv_1");
  write_history({v});
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/v1/cloud-history/timeline/recent") return false;
    res.set_content(R"({"items":[{"versionId":"cv_1","stableFileId":"sf","createdAt":"2026-01-02T03:04:05Z",)"
                    R"("reason":"saved","kind":"full_snapshot","byteLength":77}],"nextCursor":null})",
                    "application/json");
    return true;
  });
  const auto out = cloud_history_recent_now(*state_, {row("ev_1")}, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, "cv_1");
  stand_in_.intercept(nullptr);
}

TEST_F(CloudVersionRows, AFilePageAsksByTheRulesAndPassesTheCursorOn) {
  std::vector<std::string> targets;
  stand_in_.intercept([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/files/", 0) != 0) return false;
    // The target is the undecoded path with its query, so the escaping and the limit can be
    // compared exactly.
    targets.push_back(req.target);
    EXPECT_EQ(req.get_header_value("Authorization"), "Bearer " + stand_in_.token());
    res.set_content(R"({"items":[)"
                    R"({"versionId":"cv_2","stableFileId":"sf 1","createdAt":"2026-01-02T03:04:05Z","reason":"saved"},)"
                    R"({"versionId":"cv_f","stableFileId":"sf 1","createdAt":"2026-01-02T03:04:05Z",)"
                    R"("reason":" figma_preview "},)"
                    R"({"versionId":"cv_1","stableFileId":"sf 1","createdAt":"2026-01-02T03:04:05Z",)"
                    R"("reason":"Figma_Preview"}],"nextCursor":"c+2"})",
                    "application/json");
    return true;
  });
  // The id is trimmed, then its space becomes %20 and its slash %2F, which keeps it one path
  // segment. A limit of 0 is raised to 1, and a blank cursor is left out of the query.
  auto page = cloud_history_list_file_versions(*state_, " sf 1/x ", 0, std::string_view("   "));
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->items.size(), 2u);  // the Figma preview dropped; another case of it kept
  EXPECT_EQ(page->items[0].id, "cv_2");
  EXPECT_EQ(page->items[0].source, "cloud");
  EXPECT_EQ(page->items[1].id, "cv_1");
  EXPECT_EQ(page->next_cursor, "c+2");
  // 1000 is lowered to 200. The cursor is trimmed and its plus sent as %2B, since a bare plus in a
  // query can be read as a space.
  ASSERT_TRUE(cloud_history_list_file_versions(*state_, "sf", 1000, std::string_view(" c+2 ")).ok());
  ASSERT_TRUE(cloud_history_list_file_versions(*state_, "sf", 7, std::nullopt).ok());
  EXPECT_EQ(targets, (std::vector<std::string>{"/v1/cloud-history/files/sf%201%2Fx/versions?limit=1",
                                               "/v1/cloud-history/files/sf/versions?limit=200&cursor=c%2B2",
                                               "/v1/cloud-history/files/sf/versions?limit=7"}));
  EXPECT_EQ(cloud_history_list_file_versions(*state_, "  ", 5, std::nullopt).error(), "invalid_data");
  // Still three: the blank id was refused before any request went out.
  EXPECT_EQ(targets.size(), 3u);
  // The handler holds a reference to the local targets, so it must be removed before the test
  // returns.
  stand_in_.intercept(nullptr);
}

TEST_F(CloudVersionRows, AFilePageFailureIsItsCode) {
  stand_in_.intercept([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/v1/cloud-history/files/", 0) != 0) return false;
    if (req.path.find("/bad/") != std::string::npos) {
      // A 200 answer whose items is an object, not an array, so the shape alone makes it invalid.
      res.set_content(R"({"items":{}})", "application/json");
    } else {
      res.status = 500;
      res.set_content(R"({"message":"down"})", "application/json");
    }
    return true;
  });
  EXPECT_EQ(cloud_history_list_file_versions(*state_, "bad", 5, std::nullopt).error(), "invalid_data");
  // rfind from position 0 is a prefix test: the error must start with this code, and whatever
  // follows it is left unchecked.
  EXPECT_EQ(cloud_history_list_file_versions(*state_, "sf", 5, std::nullopt).error().rfind(
                "cloud_history_file_versions_http_500", 0),
            0u);
  // With the canned answers gone, the last error can't stem from the 500 above.
  stand_in_.intercept(nullptr);
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.cloud_history.enabled = false;
                return true;
              }).ok());
  EXPECT_EQ(cloud_history_list_file_versions(*state_, "sf", 5, std::nullopt).error(), "cloud_history_disabled");
}

}  // namespace
}  // namespace kelvo::cloud
