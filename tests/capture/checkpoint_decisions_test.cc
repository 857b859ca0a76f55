// The checkpoint decisions against real history documents, open-version contexts and
// stored content under a temporary data root.
#include "capture/checkpoint_decisions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture/checkpoint_fixture.h"
#include "history/records/open_version_context.h"

namespace kelvo {
namespace {

using capture::kLargeChangeEmptied;
using capture::kLargeChangeLarger;
using capture::kLargeChangeSmaller;

// One row drives both size functions. A row with the reason "saved" has no detail, while each
// "large_change" row names which kind of change it was.
struct SizeRiskCase {
  bool has_previous;
  uint64_t previous;
  uint64_t next;
  std::string_view reason;
  std::optional<std::string_view> detail;
};

// Both limits are inclusive. From 1000 bytes, 500 (half) is a large change and 501 is not; 1800
// (1.8 times) is one and 1799 is not. A drop to 0 is also below half but gets its own detail, so
// emptiness has to be told apart from mere shrinking.
TEST(CheckpointSizeRisk, FollowsTheTable) {
  // The last four rows have nothing to compare with: without a previous version the given 1000 is
  // ignored, even for a new size of 0, and a previous size of 0 makes no growth large, not even to
  // 5000.
  const std::vector<SizeRiskCase> cases = {
      {true, 1000, 500, "large_change", kLargeChangeSmaller},
      {true, 1000, 501, "saved", std::nullopt},
      {true, 1000, 1800, "large_change", kLargeChangeLarger},
      {true, 1000, 1799, "saved", std::nullopt},
      {true, 1000, 0, "large_change", kLargeChangeEmptied},
      {true, 1000, 1000, "saved", std::nullopt},
      {true, 1000, 100000, "large_change", kLargeChangeLarger},
      {false, 1000, 0, "saved", std::nullopt},
      {false, 1000, 10, "saved", std::nullopt},
      {true, 0, 0, "saved", std::nullopt},
      {true, 0, 5000, "saved", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.has_previous << " " << c.previous << " -> " << c.next);
    // Reason and detail come from separate functions, so they are asked with the same sizes to
    // keep their limits in step.
    EXPECT_EQ(capture::checkpoint_reason_for_size_change(c.has_previous, c.previous, c.next), c.reason);
    EXPECT_EQ(capture::risk_detail_for_size_change(c.has_previous, c.previous, c.next), c.detail);
  }
}

// The open context is a file under the data root while the history is passed in memory, so each
// test sets up the two sides independently and can see directly what the call appends.
class CheckpointParentTest : public testing::CheckpointTest {
 protected:
  // Each call writes to the same path, so a table row replaces the context of the row before it.
  void write_context(std::string file_name, std::string version_id, uint64_t age_ms,
                     std::string drive_id = "drive_1") {
    history::OpenContext context;
    context.drive_id = std::move(drive_id);
    context.file_name = std::move(file_name);
    // The age is counted back from the fixture's `now()`, so a test of freshness has to pass that
    // same `now()` as the checkpoint time. The subtraction is unsigned: an age must not exceed
    // `now()`.
    context.opened_at_ms = now() - age_ms;
    context.opened_from_version_id = std::move(version_id);
    testing::put(data_.path() / history::kOpenContextRel, kit::to_json_pretty(context));
  }
  // The history starts without versions, so any entry found after a call was added by that call.
  history::LocalHistory history_named(std::string file_name) const {
    return history::new_local_history(drive_, std::move(file_name));
  }
};

// The context's file, version and drive vary per row, but the history's drive stays the fixture's;
// `parent` is the id expected back, or none.
struct ParentCase {
  std::string context_file;
  std::string history_file;
  std::string version_id;
  uint64_t age_ms;
  std::string context_drive;
  std::optional<std::string> parent;
};

TEST_F(CheckpointParentTest, TakesTheOpenedVersionOnlyFromAFreshContextOfTheSameFile) {
  // The age limit is inclusive: 28,800,000 ms (8 hours) still counts and one millisecond more does
  // not. The names match across .psd and .psb, but poster and poster2 stay different files. Blanks
  // around name, id and drive are ignored, so an id of blanks alone is the same as no id.
  const std::vector<ParentCase> cases = {
      {"poster.psd", "poster.psd", "cv_1", 28'800'000, "drive_1", "cv_1"},
      {"poster.psd", "poster.psd", "cv_1", 28'800'001, "drive_1", std::nullopt},
      {"poster.psd", "poster.psb", "cv_1", 0, "drive_1", "cv_1"},
      {"poster.psd", "poster2.psd", "cv_1", 0, "drive_1", std::nullopt},
      {" poster.psd ", "poster.psd", " cv_1 ", 0, " drive_1 ", "cv_1"},
      {"poster.psd", "poster.psd", "cv_1", 0, "drive_2", std::nullopt},
      {"poster.psd", "poster.psd", "", 0, "drive_1", std::nullopt},
      {"poster.psd", "poster.psd", " \t ", 0, "drive_1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.context_file << " / " << c.history_file << " age " << c.age_ms);
    write_context(c.context_file, c.version_id, c.age_ms, c.context_drive);
    auto doc = history_named(c.history_file);
    EXPECT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, now()), c.parent);
    // An accepted context leaves one stub behind for its version; a refused one must leave the
    // history untouched.
    EXPECT_EQ(doc.versions.size(), c.parent ? 1u : 0u);
  }
}

// No context file has been written here, which is an ordinary state: the result is no parent, with
// no stub added.
TEST_F(CheckpointParentTest, WithoutAContextGivesNone) {
  auto doc = history_named("poster.psd");
  EXPECT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, now()), std::nullopt);
  EXPECT_TRUE(doc.versions.empty());
}

TEST_F(CheckpointParentTest, AppendsOneCloudStubAndFindsItOnTheNextCall) {
  write_context("poster.psd", "cv_9", 1000);
  auto doc = history_named("poster.psd");
  ASSERT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, now()), "cv_9");
  // The later time shows that the second call finds the stub by its id. A stub made or refreshed
  // by this call would carry `now() + 4` and fail the timestamp check below.
  ASSERT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, now() + 5), "cv_9");
  ASSERT_EQ(doc.versions.size(), 1u);
  const auto& stub = doc.versions[0];
  EXPECT_EQ(stub.id, "cv_9");
  // The stub is dated one millisecond before the checkpoint, so the parent is older than the
  // version that will name it.
  EXPECT_EQ(stub.timestamp_ms, now() - 1);
  EXPECT_EQ(stub.reason, "saved");
  EXPECT_EQ(stub.reason_label, "파일 저장");
  // Nothing of the content is known locally, so size, snapshot and hash stay empty; the cloud id
  // and the storage type are what tell where the version is held.
  EXPECT_EQ(stub.size_bytes, 0u);
  EXPECT_EQ(stub.cloud_version_id.value_or(""), "cv_9");
  EXPECT_EQ(stub.source.value_or(""), "cloud");
  ASSERT_TRUE(stub.storage);
  EXPECT_EQ(*stub.storage, (history::RecentItemStorage{.type = "cloud"}));
  EXPECT_EQ(stub.branch_id, "main");
  EXPECT_EQ(stub.commit_kind, "snapshot");
  EXPECT_EQ(stub.semantic_mode, "none");
  EXPECT_TRUE(stub.snapshot_rel.empty());
  EXPECT_TRUE(stub.parent_ids.empty());
  EXPECT_FALSE(stub.content_hash);
  EXPECT_FALSE(stub.fonts_snapshot);
}

TEST_F(CheckpointParentTest, StubTimeIsAtLeastOne) {
  // One less than the checkpoint time would wrap around at 0 and give 0 at 1, so both are raised
  // to 1; 2 gives 1 by plain subtraction. The context was opened at `now()`, long after these
  // checkpoint times, and is still accepted: an opening later than the checkpoint does not count
  // as stale.
  for (uint64_t checkpoint : {0u, 1u, 2u}) {
    write_context("poster.psd", "cv_1", 0);
    auto doc = history_named("poster.psd");
    ASSERT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, checkpoint), "cv_1");
    ASSERT_EQ(doc.versions.size(), 1u);
    EXPECT_EQ(doc.versions[0].timestamp_ms, 1u) << checkpoint;  // 2 - 1 and the floor alike
  }
}

// The opened version is already in the history, so its own entry serves as the parent and no cloud
// stub is made beside it.
TEST_F(CheckpointParentTest, AHeldVersionIsReturnedAndNothingAppended) {
  write_context("poster.psd", "v_held", 0);
  auto doc = history_named("poster.psd");
  doc.versions.push_back(bare_version("v_held", 10));
  EXPECT_EQ(capture::checkpoint_parent_from_open_context(*state_, doc, now()), "v_held");
  EXPECT_EQ(doc.versions.size(), 1u);
}

TEST(CheckpointBranchHead, IsTheNewestVersionOfTheActiveBranch) {
  auto version = [](std::string id, uint64_t ts, std::optional<std::string> branch) {
    history::LocalHistoryVersion v;
    v.id = std::move(id);
    v.timestamp_ms = ts;
    v.branch_id = std::move(branch);
    return v;
  };
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> head;
  };
  // t1 (50) stands before t0 (40), so the head is chosen by time and not by place in the list. m2
  // and m3 share the time 20, and the later entry, m3, is expected.
  history::LocalHistory doc;
  doc.versions = {version("m1", 10, std::nullopt), version("t1", 50, "take/a"), version("m2", 20, "Main"),
                  version("m3", 20, "main"), version("t0", 40, "take/a")};
  // An unset or empty active branch means main, and " MAIN " is trimmed and compared without
  // regard to case. A branch that has no versions gives no head, rather than falling back to main.
  for (const Case& c : std::vector<Case>{{std::nullopt, "m3"},
                                         {"", "m3"},
                                         {" MAIN ", "m3"},
                                         {"take/a", "t1"},
                                         {"take/none", std::nullopt}}) {
    doc.active_branch_id = c.active;
    const auto* head = capture::active_branch_head_version(doc);
    EXPECT_EQ(head ? std::optional<std::string>(head->id) : std::nullopt, c.head) << c.active.value_or("<none>");
  }
}

using CheckpointPriorTest = testing::CheckpointTest;

TEST_F(CheckpointPriorTest, SkipsAVersionWithoutContentOnALocalDrive) {
  auto older = full_version("v1", 100, "first content");
  auto newer = full_version("v2", 200, "second content");
  auto bare = bare_version("v3", 300);
  bare.size_bytes = 40;  // no snapshot, no cloud id: nothing to read on a local drive
  // v3 is the newest at 300 but yields no bytes, so the choice falls to v2 at 200 and not to v1 at
  // 100.
  auto doc = doc_of({older, bare, newer});
  EXPECT_EQ(capture::checkpoint_needs_prior(*state_, config_, doc, drive_, file_), "second content");
}

// The cloud version is newer than the one stored locally, so it is preferred even though it costs
// a download; being at hand does not put v1 first.
TEST_F(CheckpointPriorTest, ACloudOnlyVersionIsReadThroughTheCloudHistory) {
  auto& cloud = install_cloud({{"cv_3", "cloud content"}});
  auto older = full_version("v1", 100, "first content");
  auto cloud_only = bare_version("v3", 300);
  cloud_only.cloud_version_id = std::string("cv_3");
  auto doc = doc_of({older, cloud_only});
  EXPECT_EQ(capture::checkpoint_needs_prior(*state_, config_, doc, drive_, file_), "cloud content");
  // Exactly one request is expected, made with the cloud id and not the version's own id v3.
  EXPECT_EQ(cloud.requested_ids, std::vector<std::string>{"cv_3"});
}

// The cloud holds nothing, so the download of v3 fails, and v4 has neither a snapshot nor a cloud
// id. Running out of candidates gives no value, as does a history without versions; neither is an
// error.
TEST_F(CheckpointPriorTest, NoneWhenNoCandidateYieldsBytes) {
  install_cloud();
  auto cloud_only = bare_version("v3", 300);
  cloud_only.cloud_version_id = std::string("cv_missing");
  EXPECT_EQ(capture::checkpoint_needs_prior(*state_, config_, doc_of({cloud_only, bare_version("v4", 400)}), drive_,
                                            file_),
            std::nullopt);
  EXPECT_EQ(capture::checkpoint_needs_prior(*state_, config_, doc_of({}), drive_, file_), std::nullopt);
}

// The newest versions' first candidate, held only in the cloud, gives nothing (its
// download fails): the whole document's pass after it passes over that version, so it
// is downloaded once, and an older version gives the prior content.
TEST_F(CheckpointPriorTest, AFirstCandidateThatGaveNothingIsNotTriedAgainByTheWholeDocument) {
  auto& cloud = install_cloud({{"cv_2", "older cloud content"}});
  auto older = bare_version("v2", 200);
  older.cloud_version_id = std::string("cv_2");
  auto newest = bare_version("v3", 300);
  newest.cloud_version_id = std::string("cv_gone");
  // `held` has just the newest version, as when only part of a history is at hand, while `doc` has
  // both.
  const history::LocalHistory held = doc_of({newest});
  const history::LocalHistory doc = doc_of({older, newest});
  std::string tried;
  // This call has to come first: it sets `tried` to the version that it could not read, and the
  // next call takes that id as the one to leave out.
  EXPECT_EQ(capture::checkpoint_prior_from_newest(*state_, config_, held, drive_, file_, tried), std::nullopt);
  EXPECT_EQ(tried, "v3");
  EXPECT_EQ(capture::checkpoint_needs_prior(*state_, config_, doc, drive_, file_, tried), "older cloud content");
  // The order and the count both matter here: a second attempt at v3 would show up as another
  // "cv_gone" before "cv_2".
  EXPECT_EQ(cloud.requested_ids, (std::vector<std::string>{"cv_gone", "cv_2"}));
  // Nothing held to try: nothing is named, and the whole document's pass tries every one.
  std::string none;
  EXPECT_EQ(capture::checkpoint_prior_from_newest(*state_, config_, doc_of({}), drive_, file_, none), std::nullopt);
  EXPECT_EQ(none, "");
}

// The same bytes, which do spell out a font family, go with every name, so the missing snapshot is
// due to the name alone. An upper-case extension and a name with no extension are covered too.
TEST(CheckpointFonts, ImagesAndUnreadFormatsHaveNone) {
  for (const char* name : {"photo.JPG", "shot.cr3", "art.png", "notes.txt", "README"}) {
    EXPECT_EQ(capture::version_fonts_snapshot(name, "FontFamily=\"Arial\""), std::nullopt) << name;
  }
}

// Staging overrides whatever state was there, even "synced"; without staging the call changes
// nothing, so "failed" stays and an unset state stays unset.
TEST(CheckpointUploadPending, OnlyAStagedVersionBecomesPending) {
  struct Case {
    std::optional<std::string> before;
    bool staged;
    std::optional<std::string> after;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, true, "pending"},
                                         {"synced", true, "pending"},
                                         {std::nullopt, false, std::nullopt},
                                         {"failed", false, "failed"}}) {
    history::LocalHistoryVersion v;
    if (c.before) v.cloud_upload_state = *c.before;
    capture::version_mark_upload_pending(v, c.staged);
    EXPECT_EQ(v.cloud_upload_state ? std::optional<std::string>(*v.cloud_upload_state) : std::nullopt, c.after);
  }
}

// The document is stored in the constructor because `recent_item_from_version` is given only the
// state and the item: it has to find the document by drive and file name, then the version by id.
class RecentItemFromVersionTest : public testing::CheckpointTest {
 protected:
  RecentItemFromVersionTest() {
    // Far enough apart that loading for use folds none of them together.
    auto parent = full_version("v1", 100'000, "one");
    auto version = full_version("v2", 200'000, "two two");
    version.branch_id = "take/a";
    version.commit_kind = "delta";
    version.semantic_mode = "full";
    version.milestone_title = std::string("First draft");
    version.is_milestone = true;
    version.pinned = true;
    version.parent_ids = {"v1"};
    version.storage_pool_id = std::string("pool_a");
    version.reason_label = "파일 저장";
    // Empty content gives v3 a stored size of 0, the case in which there is no size worth copying.
    auto empty = full_version("v3", 300'000, "");
    auto doc = doc_of({parent, version, empty});
    // The blanks around the type are deliberate: the item is expected to receive "take", trimmed.
    doc.branches.push_back({.branch_id = "take/a", .branch_type = " take "});
    persist(doc);
  }
  // Only the keys used for the lookup and the reason are set, so every other field counts as blank
  // until a test fills it.
  history::RecentFileItem item(std::string id) const {
    history::RecentFileItem it;
    it.id = std::move(id);
    it.drive_id = drive_;
    it.file_name = file_;
    it.reason = "saved";
    return it;
  }
};

TEST_F(RecentItemFromVersionTest, FillsOnlyBlankFields) {
  auto blank = item("v2");
  // A branch of blanks alone counts as missing and is replaced by the version's.
  blank.branch_id = std::string("  ");
  capture::recent_item_from_version(*state_, blank);
  EXPECT_EQ(blank.commit_kind, "delta");
  EXPECT_EQ(blank.branch_id, "take/a");
  EXPECT_EQ(blank.semantic_mode, "full");
  EXPECT_TRUE(blank.semantic_operations);
  EXPECT_EQ(blank.summary, "First draft");  // no summary: the milestone title
  EXPECT_EQ(blank.milestone_title, "First draft");
  EXPECT_TRUE(blank.is_milestone);
  EXPECT_TRUE(blank.pinned);
  EXPECT_EQ(blank.parent_ids, std::vector<std::string>{"v1"});
  EXPECT_EQ(blank.branch_type, "take");
  EXPECT_EQ(blank.reason_label, "파일 저장");
  // The size is that of the stored content, "two two", which is 7 bytes.
  EXPECT_EQ(blank.byte_length, 7u);
  EXPECT_EQ(blank.storage_pool_id, "pool_a");

  // Each value differs from the one v2 holds, so an overwritten field would show in the
  // comparison.
  auto filled = item("v2");
  filled.commit_kind = "merge";
  filled.branch_id = "experiment/x";
  filled.semantic_mode = "adapter";
  filled.summary = "my summary";
  filled.milestone_title = "mine";
  filled.parent_ids = {"p0"};
  filled.branch_type = "experiment";
  filled.reason_label = "label";
  filled.byte_length = 3;
  filled.storage_pool_id = "pool_z";
  filled.semantic_operations.emplace();  // present, even empty: kept
  // The copy is taken before the call, with just the two flags changed: they were left unset
  // above, so the version's true values are still expected to come through.
  auto expected = filled;
  expected.is_milestone = true;
  expected.pinned = true;
  capture::recent_item_from_version(*state_, filled);
  EXPECT_EQ(filled, expected) << kit::to_json_pretty(filled) << "\n" << kit::to_json_pretty(expected);
}

TEST_F(RecentItemFromVersionTest, LeavesWhatCannotBeFilled) {
  auto zero = item("v3");
  capture::recent_item_from_version(*state_, zero);
  EXPECT_FALSE(zero.byte_length);  // a size of 0 is not copied
  EXPECT_EQ(zero.branch_id, "main");
  EXPECT_EQ(zero.branch_type, "main");

  // Two ways to find nothing: an id that the stored document lacks, and a known id under a file
  // name that has no document.
  for (auto unknown : {item("v_missing"), [this] {
         auto other = item("v2");
         other.file_name = "other.md";
         return other;
       }()}) {
    auto before = unknown;
    capture::recent_item_from_version(*state_, unknown);
    // The whole item is compared, so a lookup that fails may not leave it partly filled.
    EXPECT_EQ(unknown, before) << unknown.id << " " << unknown.file_name;
  }
}

}  // namespace
}  // namespace kelvo
