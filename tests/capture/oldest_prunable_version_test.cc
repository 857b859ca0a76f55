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

LocalHistoryVersion prune_case_version(std::string id, uint64_t ts, void (*mark)(LocalHistoryVersion&) = nullptr) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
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
  moved.versions = {prune_case_version("moved", 50)};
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

}  // namespace
}  // namespace kelvo::capture
