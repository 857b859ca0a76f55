// Deriving the compare operations older versions lack, over real stored versions: the
// oldest-first walk, its six reads, and which versions are read at all.
#include "history/documents/compare_operation_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/stored_versions_fixture.h"
#include "history/versions/semantic_operation_lists.h"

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
    LocalHistoryVersion done0 = cloud_backed("done0", 0);  // read: the version after it needs it
    done0.semantic_operations = SemanticOperations{c.done};
    LocalHistoryVersion done4 = cloud_backed("done4", 4);  // read: the version after it needs it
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
              (std::vector<std::string>{"cv_done0", "cv_v1", "cv_v2", "cv_done4", "cv_lost", "cv_v6"}))
        << c.file;
    EXPECT_EQ(doc.versions[2].semantic_operations, SemanticOperations{c.done}) << c.file;
    for (const auto& temp : cloud.destinations) EXPECT_FALSE(std::filesystem::exists(temp));
  }
}

TEST_F(CompareOperationFillTest, EightTextVersionsGiveOperationsOnTheSecondToSixthOldest) {
  const auto content = [](int k) { return "# Plan\n\nstep one\nstep " + std::to_string(k) + " is next\n"; };
  const json format_hint = {{"format", "markdown"}, {"opType", "structured_data_hint"}, {"schema", 1},
                            {"source", "tier_infer"}};
  std::vector<LocalHistoryVersion> versions;
  for (int k : {8, 3, 1, 6, 2, 7, 5, 4}) {  // stored out of time order, some as deltas
    const std::string id = "v" + std::to_string(k);
    versions.push_back(k % 2 ? delta_version(id, 1000 * k, content(k)) : full_version(id, 1000 * k, content(k)));
  }
  versions[7].semantic_operations = SemanticOperations{format_hint};  // v4 keeps its own entry, after the new ones
  LocalHistory doc = doc_of(versions);

  ASSERT_TRUE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text));
  for (const LocalHistoryVersion& v : doc.versions) {
    const int k = std::stoi(v.id.substr(1));
    if (k == 1 || k >= 7) {
      EXPECT_TRUE(ops_lack_text_compare_change(v.semantic_operations)) << v.id;
      continue;
    }
    ASSERT_TRUE(v.semantic_operations.has_value()) << v.id;
    const SemanticOperations& ops = *v.semantic_operations;
    EXPECT_FALSE(ops_lack_text_compare_change(ops)) << v.id;
    EXPECT_EQ(v.semantic_mode, "full") << v.id;
    bool added_line = false;
    for (const json& op : ops) added_line |= op.value("after", "") == "step " + std::to_string(k) + " is next";
    EXPECT_TRUE(added_line) << v.id << " " << json(ops).dump();
    EXPECT_EQ(ops.back(), format_hint) << v.id;  // one format hint, last
    EXPECT_EQ(std::count(ops.begin(), ops.end(), format_hint), 1) << v.id;
  }

  // The next load goes on where this one stopped: the two newest get theirs, compared
  // with the sixth oldest, which is read again; nothing older is read.
  std::vector<size_t> changed;
  ASSERT_TRUE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text, &changed));
  std::vector<std::string> changed_ids;
  for (size_t at : changed) changed_ids.push_back(doc.versions[at].id);
  EXPECT_EQ(changed_ids, (std::vector<std::string>{"v7", "v8"}));
  for (const LocalHistoryVersion& v : doc.versions)
    EXPECT_EQ(ops_lack_text_compare_change(v.semantic_operations), v.id == "v1") << v.id;

  // Then nothing is missing except on the oldest, which has nothing to be compared with.
  const LocalHistory filled = doc;
  EXPECT_FALSE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text));
  EXPECT_EQ(doc, filled);
}

TEST_F(CompareOperationFillTest, TimelineOperationsGoAfterTheVersionsOwnChanges) {
  file_ = "cuts/edit.fcpxml";
  const std::string one_clip = R"(<fcpxml><asset-clip name="Shot" ref="r1" offset="1s" duration="2s"/></fcpxml>)";
  const std::string moved = R"(<fcpxml><asset-clip name="Shot" ref="r1" offset="5s" duration="2s"/></fcpxml>)";
  const json own_change = {{"opType", "layer_change"}, {"source", "save"}};
  const json own_note = {{"opType", "save_note"}};
  LocalHistoryVersion second = full_version("v2", 2000, moved);
  second.semantic_operations = SemanticOperations{own_note, own_change};
  LocalHistory doc = doc_of({full_version("v3", 3000, moved), second, delta_version("v1", 1000, one_clip)});

  ASSERT_TRUE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::timeline));
  EXPECT_EQ(doc.versions[2].semantic_operations, std::nullopt);  // the first read gains nothing
  EXPECT_EQ(doc.versions[0].semantic_operations, std::nullopt);  // the same content as the one before it
  ASSERT_TRUE(doc.versions[1].semantic_operations.has_value());
  const SemanticOperations& ops = *doc.versions[1].semantic_operations;
  ASSERT_GE(ops.size(), 3u) << json(ops).dump();
  EXPECT_EQ(ops.front(), own_change);
  EXPECT_EQ(ops[1].value("source", ""), "timeline_compare_save");
  const auto note_at = std::find(ops.begin(), ops.end(), own_note);
  ASSERT_NE(note_at, ops.end());
  EXPECT_TRUE(std::all_of(ops.begin() + 1, note_at,
                          [](const json& op) { return op.value("source", "") == "timeline_compare_save"; }));
}

// A version's own text change keeps the computed ones out of its list, which stays as
// it was: the pass changes nothing, at every load, though the version is read again.
TEST_F(CompareOperationFillTest, AListTheComparisonLeavesAsItWasIsNoChange) {
  const json own_change = {{"opType", "text_change"}, {"source", "save"}, {"label", "edited"}};
  LocalHistoryVersion second = full_version("v2", 2000, "# Plan\n\nstep two\n");
  second.semantic_operations = SemanticOperations{own_change};
  LocalHistory doc = doc_of({second, full_version("v1", 1000, "# Plan\n\nstep one\n")});
  (void)local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text);
  ASSERT_TRUE(doc.versions[0].semantic_operations.has_value());
  EXPECT_EQ(doc.versions[0].semantic_operations->front(), own_change);
  EXPECT_TRUE(ops_lack_text_compare_change(doc.versions[0].semantic_operations));  // so it is read again
  for (int pass = 0; pass < 2; ++pass) {
    const LocalHistory before = doc;
    std::vector<size_t> changed;
    EXPECT_FALSE(local_history_fill_compare_operations(*state_, config_, doc, CompareOperationKind::text, &changed));
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(doc, before);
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
