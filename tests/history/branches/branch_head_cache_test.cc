// The branch-head cache over real history documents, on a monotonic clock the test
// steps. The cache is one map for the process, so every test run uses a drive id of
// its own.
#include "history/branches/branch_head_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/history_root.h"
#include "history/branch_test_versions.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_append.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BranchHeadCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = make_app_state(data_.path());
    state_->services->clock = clock_;
    static std::atomic<int> runs{0};  // a repeated run must not meet its earlier entries
    drive_ = std::string("drive_head_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
             std::to_string(++runs);
    // main: m1 <- m2; sketch: s1 (from m1), the newest version of the file.
    store({testing::version_on_branch("s1", 30000, "sketch", {"m1"}), testing::version_on_branch("m2", 20000, "main", {"m1"}),
           testing::version_on_branch("m1", 10000)});
  }
  void store(std::vector<LocalHistoryVersion> versions) {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    ASSERT_TRUE(local_history_persist(*state_, local_history_rel_path(drive_, file_), doc, {}).ok());
  }
  // A new version recorded on the active branch (main), as capture adds it.
  void record(const std::string& id, uint64_t ts) {
    ASSERT_TRUE(local_history_append_version(*state_, drive_, file_, id, ts, "saved", "", std::nullopt).ok());
  }
  std::optional<std::string> head_of(std::optional<std::string_view> branch) {
    return branch_head_cache_get(*state_, drive_, file_, branch);
  }

  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::string drive_;
  std::string file_ = "art/poster.psd";
};

TEST_F(BranchHeadCacheTest, BranchHeadsAreLoadedByNormalisedId) {
  EXPECT_EQ(head_of("main"), "m2");
  EXPECT_EQ(head_of(" MAIN "), "m2");
  EXPECT_EQ(head_of("sketch"), "s1");
  EXPECT_EQ(head_of("Sketch"), std::nullopt);  // ids keep their letter case
  EXPECT_EQ(head_of("nope"), std::nullopt);
  EXPECT_EQ(head_of(""), std::nullopt);
  EXPECT_EQ(head_of("   "), std::nullopt);
  EXPECT_EQ(head_of(std::nullopt), std::nullopt);
  EXPECT_EQ(branch_head_cache_get(*state_, drive_, "no/history.psd", "main"), std::nullopt);
}

// Served for 4 whole seconds: a version recorded in that window changes the answer
// only once the entry is stale (5 s after it was stored).
TEST_F(BranchHeadCacheTest, ABranchHeadIsServedForFourWholeSeconds) {
  ASSERT_EQ(head_of("main"), "m2");
  record("m3", 40000);
  clock_->step(4999ms);
  EXPECT_EQ(head_of("main"), "m2");
  EXPECT_EQ(head_of("main"), "m2");
  clock_->step(1ms);
  EXPECT_EQ(head_of("main"), "m3");
  // The new entry is stored at this moment and served for its own window.
  record("m4", 50000);
  clock_->step(4000ms);
  EXPECT_EQ(head_of("main"), "m3");
  // Invalidating the file forgets its branch entries too: a check right after a new
  // head was recorded sees it.
  branch_head_cache_invalidate(drive_, file_);
  EXPECT_EQ(head_of("main"), "m4");
}

TEST_F(BranchHeadCacheTest, TheFilesNewestVersionIsCachedUntilStaleOrInvalidated) {
  ASSERT_EQ(branch_head_compute_and_cache(*state_, drive_, file_), "s1");
  record("m3", 40000);
  clock_->step(4500ms);
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, file_), "s1");
  clock_->step(500ms);
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, file_), "m3");

  record("m4", 50000);
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, file_), "m3");
  branch_head_cache_invalidate(drive_, file_);
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, file_), "m4");
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, "no/history.psd"), std::nullopt);
}

// A file name may hold "::": the newest version of "<file>::main" is not the head of
// the branch main of "<file>".
TEST_F(BranchHeadCacheTest, AFileNameWithColonsHasEntriesOfItsOwn) {
  const std::string other = file_ + "::main";
  LocalHistory doc = new_local_history(drive_, other);
  doc.versions = {testing::version_on_branch("x1", 90000)};
  ASSERT_TRUE(local_history_persist(*state_, local_history_rel_path(drive_, other), doc, {}).ok());

  ASSERT_EQ(branch_head_compute_and_cache(*state_, drive_, other), "x1");
  EXPECT_EQ(head_of("main"), "m2");
  EXPECT_EQ(branch_head_compute_and_cache(*state_, drive_, other), "x1");
}

// Heads with long ids on many branches: the entries never hold more than the bound,
// even all fresh, and answers stay right when entries had to go.
TEST_F(BranchHeadCacheTest, TheEntriesStayWithinTheirByteBound) {
  const std::string long_id(7000, 'h');
  const size_t branches = kBranchHeadCacheMaxBytes / long_id.size() + 20;
  std::vector<LocalHistoryVersion> versions;
  for (size_t i = 0; i < branches; ++i) {
    versions.push_back(testing::version_on_branch(long_id + std::to_string(i), 1000 + i, "b" + std::to_string(i)));
  }
  store(std::move(versions));
  for (size_t i = 0; i < branches; ++i) {
    const std::string branch = "b" + std::to_string(i);
    ASSERT_EQ(head_of(branch), long_id + std::to_string(i));
    ASSERT_LE(branch_head_cache_bytes(), kBranchHeadCacheMaxBytes);
  }
  EXPECT_GT(branch_head_cache_bytes(), 0u);
  EXPECT_EQ(head_of("b0"), long_id + "0");

  branch_head_cache_drop();
  EXPECT_EQ(branch_head_cache_bytes(), 0u);
  EXPECT_EQ(head_of("b1"), long_id + "1");
}

}  // namespace
}  // namespace kelvo::history
