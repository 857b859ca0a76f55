// Finding the oldest prunable version over real history documents of several drives
// and files, with a secondary storage pool whose documents are not looked at.
#include "capture/oldest_prunable_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/records/local_history_document.h"
#include "support/storage_pool_setup.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;

const std::string kSharedContent(64, 'a');

// A stored version; by default of one content that every other version of the case
// holds too, so that only the marks decide.
LocalHistoryVersion prune_case_version(std::string id, uint64_t ts, void (*mark)(LocalHistoryVersion&) = nullptr) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.snapshot_rel = "History/local/d/f/" + v.id + ".bin";
  v.content_hash = kSharedContent;
  if (mark) mark(v);
  return v;
}

class OldestPrunableTest : public ::testing::Test {
 protected:
  OldestPrunableTest() : state_(make_app_state(data_.path())) {
    config_ = testing::save_one_secondary_pool(data_.path(), pool_.path(), "pool_a");
  }
  void save(const std::string& drive, const std::string& file, std::vector<LocalHistoryVersion> versions) {
    LocalHistory doc = history::new_local_history(drive, file);
    doc.versions = std::move(versions);
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path(drive, file), doc, config_).ok());
  }
  IoResult<std::optional<PrunableVersion>> find() { return find_oldest_prunable_version(*state_); }

  testing::TempFolder data_, pool_;
  std::shared_ptr<AppState> state_;
  history::HistoryStoragePoolsConfig config_;
};

TEST_F(OldestPrunableTest, WithoutALocalHistoryFolderNothingIsPrunable) {
  auto found = find();
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(OldestPrunableTest, TheOldestUnmarkedVersionOverDrivesAndFilesWins) {
  // Every version older than the answer carries a mark of the one protection rule.
  save("drive_1", "a.psd",
       {prune_case_version("a3", 3000), prune_case_version("a1", 100, [](auto& v) { v.pinned = true; }),
        prune_case_version("a2", 200, [](auto& v) { v.is_milestone = true; })});
  save("drive_1", "notes/b.md",
       {prune_case_version("b2", 2500), prune_case_version("b1", 300, [](auto& v) { v.note = " keep "; }),
        prune_case_version("b0", 350, [](auto& v) { v.tags = {"", "final"}; })});
  save("drive_2", "c.txt",
       {prune_case_version("c4", 1200), prune_case_version("c3", 400, [](auto& v) { v.reason = "conflict_saved"; }),
        prune_case_version("c2", 500, [](auto& v) { v.reason = "risk_checkpoint"; }),
        prune_case_version("c1", 600, [](auto& v) { v.reason = "network_error_saved"; })});
  // Older and unmarked, but in a secondary pool: not looked at.
  LocalHistory pooled = history::new_local_history("drive_1", "a.psd");
  pooled.versions = {prune_case_version("pooled", 10)};
  ASSERT_TRUE(history::local_history_persist_to_abs(
                  *state_, *history::history_rel_to_abs(pool_.path(), history::local_history_rel_path("drive_1", "a.psd")),
                  pooled, config_)
                  .ok());

  auto found = find();

  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.id, "c4");
  EXPECT_EQ((*found)->timestamp_ms, 1200u);
  EXPECT_EQ((*found)->drive_id, "drive_2");
  EXPECT_EQ((*found)->file_name, "c.txt");
}

TEST_F(OldestPrunableTest, OnlyMarkedVersionsLeaveNothing) {
  save("drive_1", "a.psd",
       {prune_case_version("p", 100, [](auto& v) { v.pinned = true; }),
        prune_case_version("r", 200, [](auto& v) { v.reason = "risk_checkpoint"; }),
        prune_case_version("m", 300, [](auto& v) { v.is_milestone = true; })});
  auto found = find();
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(OldestPrunableTest, StrayFilesAndBrokenDocumentsAreSkippedAndNamesComeFromTheDocument) {
  save("drive_1", "a.psd", {prune_case_version("a1", 900)});
  const fs::path local = history_root(data_.path()) / "local";
  testing::put(local / "stray.json", "{}");
  testing::put(local / "drive_1" / "stray.txt", "x");
  testing::put(local / "drive_1" / "broken" / "history.json", "{ not json");
  // A document filed under other folder names answers with its own driveId and fileName.
  LocalHistory moved = history::new_local_history("drive_9", "elsewhere.md");
  moved.versions = {prune_case_version("moved", 50), prune_case_version("moved_again", 60)};
  testing::put(local / "odd_drive" / "odd_file" / "history.json", kit::to_json_pretty(moved));

  auto found = find();

  ASSERT_TRUE(found.ok()) << found.error().message;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.id, "moved");
  EXPECT_EQ((*found)->drive_id, "drive_9");
  EXPECT_EQ((*found)->file_name, "elsewhere.md");
}

TEST_F(OldestPrunableTest, OfEqualTimestampsTheFirstInTheDocumentWins) {
  save("drive_1", "a.psd", {prune_case_version("first", 700), prune_case_version("second", 700)});
  auto found = find();
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.id, "first");
}

// A file's only copy of a content is never pruned, nor a version whose content is
// unknown; a copy of a content another stored version holds is.
TEST_F(OldestPrunableTest, OnlyAContentAnotherVersionStillHoldsIsPruned) {
  auto with_hash = [](std::string id, uint64_t ts, char content, bool stored = true) {
    LocalHistoryVersion v = prune_case_version(std::move(id), ts);
    v.content_hash = std::string(64, content);
    if (!stored) v.snapshot_rel.clear();
    return v;
  };
  LocalHistoryVersion unknown = prune_case_version("unknown", 10);
  unknown.content_hash.reset();
  struct Case {
    std::vector<LocalHistoryVersion> versions;
    std::optional<std::string> pruned;
  };
  const Case cases[] = {
      // The original text (its only copy), then an edit: nothing to prune.
      {{with_hash("original", 100, '1'), with_hash("edited", 200, '2')}, std::nullopt},
      // The original put back later: the older copy goes.
      {{with_hash("original", 100, '1'), with_hash("edited", 200, '2'), with_hash("restored", 300, '1')}, "original"},
      // A version without a hash is never taken, nor "only", whose content the other
      // version names without storing it; that one goes, losing nothing.
      {{unknown, with_hash("only", 100, '3'), with_hash("stub", 200, '3', false)}, "stub"},
      {{unknown, with_hash("only", 100, '3')}, std::nullopt},
  };
  for (const Case& c : cases) {
    save("drive_1", "notes.txt", c.versions);
    auto found = find();
    ASSERT_TRUE(found.ok());
    if (!c.pruned) {
      EXPECT_FALSE(found->has_value()) << (found->has_value() ? (*found)->version.id : "");
    } else {
      ASSERT_TRUE(found->has_value()) << *c.pruned;
      EXPECT_EQ((*found)->version.id, *c.pruned);
    }
  }
}

}  // namespace
}  // namespace kelvo::capture
