// Loading a text file's history for use derives the comparisons its versions lack and
// writes them into the stored document, a few versions per load, and saving that
// document keeps every snapshot file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/record_kit/record_io.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/stored_versions_fixture.h"
#include "history/versions/semantic_operation_lists.h"

namespace kelvo::history {
namespace {

class DocumentGetDerived : public testing::StoredVersionsTest {
 protected:
  std::filesystem::path stored_path() const { return in_root(primary(), local_history_rel_path(drive_, file_)); }
  // Ids of the stored versions that have a saved text comparison, oldest first.
  std::vector<std::string> compared_ids() const {
    auto stored = local_history_read_abs(stored_path());
    EXPECT_TRUE(stored.ok());
    std::vector<std::string> ids;
    if (!stored.ok()) return ids;
    for (auto it = stored->versions.rbegin(); it != stored->versions.rend(); ++it)
      if (!ops_lack_text_compare_change(it->semantic_operations)) ids.push_back(it->id);
    return ids;
  }
};

TEST_F(DocumentGetDerived, EachLoadStoresTheNextComparisonsAndKeepsTheSnapshots) {
  std::vector<LocalHistoryVersion> versions;
  for (int k = 8; k >= 1; --k) {  // newest first, each adding one line at the top
    std::string content;
    for (int line = k; line >= 1; --line) content += "line " + std::to_string(line) + "\n";
    content += "end";
    versions.push_back(full_version("v" + std::to_string(k), 10000 * k, content));
  }
  testing::put(stored_path(), kit::to_json_pretty(doc_of(versions)));

  auto first = local_history_get(*state_, drive_, file_, {.backfill_from_index = true, .resolve_pool_refs = true});
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(compared_ids(), (std::vector<std::string>{"v2", "v3", "v4", "v5", "v6"}));
  ASSERT_TRUE(local_history_get(*state_, drive_, file_, {.resolve_pool_refs = true}).ok());
  EXPECT_EQ(compared_ids(), (std::vector<std::string>{"v2", "v3", "v4", "v5", "v6", "v7", "v8"}));
  for (const auto& v : versions) EXPECT_TRUE(std::filesystem::exists(in_root(primary(), v.snapshot_rel))) << v.id;

  // The returned view carries what was stored.
  auto third = local_history_get(*state_, drive_, file_, {});
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->versions.size(), 8u);
  EXPECT_FALSE(ops_lack_text_compare_change(third->versions.front().semantic_operations));
}

}  // namespace
}  // namespace kelvo::history
