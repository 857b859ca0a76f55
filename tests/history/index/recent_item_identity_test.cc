// When two recent items are one version: the shared keys, the automatic saves seen
// twice within 15 s, the merge keeping the newest of each group (against the rule
// applied pair by pair), the activity log's dedupe and the completion of items.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/index/recent_item_identity.h"

namespace kelvo {
namespace {

using history::RecentFileItem;

RecentFileItem twin_item(std::string id, uint64_t at_ms, std::string reason = "auto_saved") {
  RecentFileItem item;
  item.id = std::move(id);
  item.drive_id = "d";
  item.file_name = "f.psd";
  item.reason = std::move(reason);
  item.timestamp_ms = at_ms;
  return item;
}

RecentFileItem twin_with_cloud(RecentFileItem item, std::string cloud, std::optional<uint64_t> bytes = std::nullopt) {
  item.cloud_version_id = std::move(cloud);
  item.byte_length = bytes;
  return item;
}

RecentFileItem twin_with_bytes(RecentFileItem item, uint64_t bytes) {
  item.byte_length = bytes;
  return item;
}

TEST(RecentItemIdentity, SameFileCases) {
  struct Case {
    const char* what;
    RecentFileItem a;
    RecentFileItem b;
    bool same;
  };
  RecentFileItem other_file = twin_item("x", 1'000);
  other_file.file_name = "g.psd";
  RecentFileItem from_cloud = twin_item("c-9", 20'000);
  from_cloud.source = " cloud ";
  const std::vector<Case> cases = {
      {"same id", twin_item("x", 1'000, "manual_backup"), twin_item("x", 99'000, "manual_backup"), true},
      {"id equals the other's cloud id", twin_item("c-1", 1'000, "m"),
       twin_with_cloud(twin_item("v", 90'000, "m"), " c-1 "), true},
      {"another file never", twin_item("x", 1'000), other_file, false},
      {"auto-saves without cloud ids", twin_item("a", 1'000), twin_item("b", 1'000), false},
      {"one cloud id, 15 s apart", twin_item("a", 1'000), twin_with_cloud(twin_item("b", 16'000), "c"), true},
      {"one cloud id, 15.001 s apart", twin_item("a", 1'000), twin_with_cloud(twin_item("b", 16'001), "c"), false},
      {"source cloud counts as a cloud id", twin_item("a", 10'000), from_cloud, true},
      {"different cloud ids", twin_with_cloud(twin_item("a", 1'000), "c1"), twin_with_cloud(twin_item("b", 1'000), "c2"),
       false},
      {"a shared cloud id is a shared key", twin_with_cloud(twin_item("a", 1'000), "c", 5),
       twin_with_cloud(twin_item("b", 90'000), "c", 6), true},
      {"different lengths", twin_with_cloud(twin_item("a", 1'000), "c", 5), twin_with_bytes(twin_item("b", 1'000), 6),
       false},
      {"a zero length does not count", twin_with_cloud(twin_item("a", 1'000), "c", 0),
       twin_with_bytes(twin_item("b", 1'000), 6), true},
      {"not automatic saves", twin_item("a", 1'000, "m"), twin_with_cloud(twin_item("b", 1'000, "m"), "c"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history::recent_item_same_file(c.a, c.b), c.same) << c.what;
    EXPECT_EQ(history::recent_item_same_file(c.b, c.a), c.same) << c.what << " (swapped)";
  }
}

// The merge keeps, of every group of twins, the newest, in sorted order; it agrees
// with the rule applied pair by pair over a mixed list.
TEST(RecentItemIdentity, MergeKeepsTheNewestOfEachGroup) {
  std::vector<RecentFileItem> items;
  for (int i = 0; i < 60; ++i) {
    RecentFileItem item = twin_item("v" + std::to_string(i % 45), 1'000 + 4'000 * (i % 17),
                                        i % 3 == 0 ? "manual_backup" : "auto_saved");
    if (i % 4 == 0) item.cloud_version_id = "c" + std::to_string(i % 5);
    if (i % 7 == 0) item.file_name = "g.psd";
    items.push_back(item);
  }
  std::vector<RecentFileItem> sorted = items;
  history::recent_items_sort(sorted);
  std::vector<RecentFileItem> expected;
  for (const RecentFileItem& item : sorted) {
    bool twin = false;
    for (const RecentFileItem& kept : expected) twin = twin || history::recent_item_same_file(kept, item);
    if (!twin) expected.push_back(item);
  }
  EXPECT_EQ(history::recent_items_merge_cloud(items), expected);
  EXPECT_LT(expected.size(), items.size());

  // Equal times: the greater id first, a longer id above its prefix.
  std::vector<RecentFileItem> tie = {twin_item("a", 5, "m"), twin_item("ab", 5, "m"), twin_item("b", 5, "m")};
  history::recent_items_sort(tie);
  EXPECT_EQ(tie[0].id, "b");
  EXPECT_EQ(tie[1].id, "ab");
}

// A logged save is already listed when its id is a key, or a cloud copy of the same
// file lies within 15 s; a local item without a cloud id never stands for it.
TEST(RecentItemIdentity, DedupeFindsAKeyOrACloudCopy) {
  const std::vector<RecentFileItem> list = {twin_with_cloud(twin_item("v1", 50'000), "c-1"),
                                            twin_item("v2", 80'000)};
  const std::set<std::string> keys = history::recent_items_key_set(list);
  EXPECT_EQ(keys, (std::set<std::string>{"v1", "c-1", "v2"}));
  EXPECT_TRUE(history::recent_items_dedupe(list, keys, "x", "y", "c-1", 0));
  EXPECT_TRUE(history::recent_items_dedupe(list, keys, "d", "f.psd", "e", 64'000));
  EXPECT_FALSE(history::recent_items_dedupe(list, keys, "d", "f.psd", "e", 65'001));
  EXPECT_FALSE(history::recent_items_dedupe(list, keys, "d", "f.psd", "e", 80'000));
  EXPECT_FALSE(history::recent_items_dedupe(list, keys, "d", "other.psd", "e", 50'000));
}

TEST(RecentItemIdentity, NormalizeCompletesBranchTypeCommitKindAndLabel) {
  RecentFileItem merged = twin_item("m", 1, "manual_backup");
  merged.parent_ids = {"p1", " ", "p2"};
  merged.branch_id = " take/one ";
  RecentFileItem single = twin_item("s", 1, "manual_backup");
  single.parent_ids = {"p1", ""};
  single.branch_type = "experiment";
  std::vector<RecentFileItem> items = {merged, single};
  history::recent_items_normalize(items);
  EXPECT_EQ(items[0].branch_type, "take");
  EXPECT_EQ(items[0].commit_kind, "merge");
  EXPECT_FALSE(items[0].reason_label.empty());
  EXPECT_EQ(items[1].branch_type, "experiment");
  EXPECT_FALSE(items[1].commit_kind.has_value());
}

}  // namespace
}  // namespace kelvo
