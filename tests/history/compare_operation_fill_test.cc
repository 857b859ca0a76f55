// Deriving the compare operations older versions lack, over real stored versions: the
// oldest-first walk, its six reads, and which versions are read at all.
#include "history/compare_operation_fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stored_versions_fixture.h"

namespace kelvo::history {
namespace {

using nlohmann::json;

class CompareOperationFillTest : public testing::StoredVersionsTest {
 protected:
  // A version whose stored files are gone, so that reading it downloads its cloud copy
  // (cloud id "cv_<id>"), which the test counts.
  LocalHistoryVersion cloud_backed(const std::string& id, uint64_t ts) {
    LocalHistoryVersion v = bare_version(id, ts);
    v.snapshot_rel = version_snapshot_rel_path(drive_, file_, id);
    v.cloud_version_id = "cv_" + id;
    cloud_contents_["cv_" + id] = "content of " + id;
    return v;
  }
  std::map<std::string, std::string> cloud_contents_;
};

TEST_F(CompareOperationFillTest, SixReadsOldestFirstOfTheVersionsThatNeedThem) {
  struct Case {
    CompareOperationKind kind;
    const char* file;
    json done;  // an operation of the pass's kind: a version holding it needs none
  };
  const Case cases[] = {
      {CompareOperationKind::text, "notes/plan.md", {{"opType", "Text_Change"}, {"source", "text_compare_save"}}},
      {CompareOperationKind::timeline, "cuts/edit.prproj", {{"opType", "anything"}, {"source", "timeline_compare_save"}}},
  };
  for (const Case& c : cases) {
    file_ = c.file;
    cloud_contents_.clear();
    LocalHistoryVersion done0 = cloud_backed("done0", 0);  // nothing read before it: not read
    done0.semantic_operations = SemanticOperations{c.done};
    LocalHistoryVersion done4 = cloud_backed("done4", 4);  // read, as something was read before it
    done4.semantic_operations = SemanticOperations{c.done};
    LocalHistoryVersion cloud_only = bare_version("cloud_only", 3);  // no stored snapshot: never read
    cloud_only.cloud_version_id = "cv_cloud_only";
    LocalHistoryVersion lost = cloud_backed("lost", 5);  // read, but nothing comes: the read still counts
    cloud_contents_.erase("cv_lost");
    LocalHistory doc = doc_of({cloud_backed("v8", 8), cloud_backed("v2", 2), done4, cloud_backed("v7", 7), done0,
                               cloud_only, lost, cloud_backed("v1", 1), cloud_backed("v6", 6)});
    testing::MapCloudDownloads& cloud = install_cloud(cloud_contents_);

    local_history_fill_compare_operations(*state_, config_, doc, c.kind);
    EXPECT_EQ(cloud.requested_ids,
              (std::vector<std::string>{"cv_v1", "cv_v2", "cv_done4", "cv_lost", "cv_v6", "cv_v7"}))
        << c.file;
    EXPECT_EQ(doc.versions[2].semantic_operations, SemanticOperations{c.done}) << c.file;
    for (const auto& temp : cloud.destinations) EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST_F(CompareOperationFillTest, NothingReadableChangesNothing) {
  LocalHistoryVersion gone = bare_version("gone", 1);
  gone.snapshot_rel = version_snapshot_rel_path(drive_, file_, "gone");
  LocalHistory doc = doc_of({full_version("only", 2, "only one version"), gone, bare_version("blank", 3)});
  const LocalHistory before = doc;
  EXPECT_FALSE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text));
  EXPECT_EQ(doc, before);
}

}  // namespace
}  // namespace kelvo::history
