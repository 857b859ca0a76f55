// The semantic operations of a save: derived from the prior content, and the pending
// ones a host plug-in announced, moved into the version a checkpoint records.
#include "capture/semantic_save_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "activity/activity_log.h"
#include "capture/record_local_version.h"
#include "core/app_state.h"
#include "history/documents/document_load.h"
#include "history/documents/document_size_limit.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/pending_semantic_merge_records.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

#include "support/manual_clock.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::SemanticOperations;
using nlohmann::json;

// A fixed wall time in milliseconds. The tests set the clock and the version times relative to it,
// so ages come out exact.
constexpr int64_t kSaveOpsT0 = 1'760'000'000'000;
const json kSaveOpsLayerChange = {{"opType", "layer_change"}, {"source", "uxp"}, {"label", "Layer 2"}};
// The capitals are deliberate: type and source have to match whatever their case, and the
// operation is expected back with its spelling unchanged.
const json kSaveOpsLiveHint = {{"opType", "Layer_Object_Hint"}, {"source", "UXP_live"}, {"label", "hint"}};

// Gives each test its own data folder, an app state on top of it and a clock that moves only when
// told to. The helpers record versions and read documents back from disk.
class PendingSaveOpsTest : public ::testing::Test {
 protected:
  PendingSaveOpsTest() : state_(make_app_state(data_.path())) {
    state_->services->clock = clock_;
    clock_->set_wall_ms(kSaveOpsT0);
  }
  // One path serves the whole data folder, whichever file the pending operations belong to. The
  // tests use its presence to see whether a record was consumed.
  fs::path pending_path() const { return data_.path() / history::kPendingSemanticSaveOpsRel; }
  // A recorded version of `file` to commit into.
  std::string recorded(const std::string& file, const std::string& content) {
    RecordVersionRequest request{.drive_id = "d1", .file_name = file, .reason = "manual_backup", .content = content};
    auto made = record_local_version(*state_, request);
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. On failure the id comes back empty.
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
    return made.ok() ? made->item.id : std::string();
  }
  bool has_layer_change(const std::string& file, const std::string& id) {
    // Kept in a variable because version() returns a pointer into it.
    auto d = doc(file);
    const auto* v = version(d, id);
    if (v == nullptr || !v->semantic_operations) return false;
    // Compares the whole JSON object, so an operation of the same type with another label or
    // source does not count.
    for (const auto& op : *v->semantic_operations)
      if (op == kSaveOpsLayerChange) return true;
    return false;
  }
  const history::LocalHistoryVersion* version(const history::LocalHistory& doc, const std::string& id) {
    for (const auto& v : doc.versions)
      if (v.id == id) return &v;
    return nullptr;
  }
  history::LocalHistory doc(const std::string& file) {
    auto loaded = history::local_history_load(data_.path(), "d1", file);
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? std::move(loaded).value() : history::LocalHistory{};
  }
  history::HistoryStoragePoolsConfig pools() const { return history::load_history_storage_pools_config(data_.path()); }

  // Declared before state_ because members are built in this order and state_ is made from this
  // folder's path.
  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
};


// Three of the eight entries survive, in their old order and unchanged. Hints count only from the
// live source, so the ones from "other" and "uxp" go, as do the unknown type and the entry that is
// no object. The text change has an accepted type but is dropped for its 9000-character blob. "
// Font_Face_Hint " passes despite its blanks and capitals.
TEST(PendingSaveOpsNormalize, KeepsChangesAndLiveHintsWithinBounds) {
  SemanticOperations ops = {kSaveOpsLayerChange,
                            {{"opType", "layer_object_hint"}, {"source", "other"}},  // a hint not from the live host
                            {{"opType", "unknown"}},
                            "not an object",
                            kSaveOpsLiveHint,
                            {{"opType", "text_change"}, {"blob", std::string(9000, 'x')}},
                            {{"opType", " Font_Face_Hint "}, {"source", "uxp_live"}, {"face", "Inter Bold"}},
                            {{"opType", "font_face_hint"}, {"source", "uxp"}}};
  EXPECT_EQ(normalize_pending_semantic_save_ops(ops),
            (SemanticOperations{kSaveOpsLayerChange, kSaveOpsLiveHint,
                                {{"opType", " Font_Face_Hint "}, {"source", "uxp_live"}, {"face", "Inter Bold"}}}));
  // All 300 entries are valid, so only the limit on their number can cut the list to 256.
  SemanticOperations many(300, kSaveOpsLayerChange);
  EXPECT_EQ(normalize_pending_semantic_save_ops(many).size(), 256u);
}

TEST(ComputeSemanticOperations, PriorContentAddsTheTextChangeInFront) {
  const SemanticOperations gathered = {kSaveOpsLiveHint, {{"opType", "text_change"}, {"source", "old"}}};
  // Without prior content there is nothing to compare, so the gathered operations come back as
  // they are, the old text change included.
  EXPECT_EQ(compute_semantic_operations("notes.txt", "new line\n", gathered, std::nullopt), gathered);
  // With "first\n" as prior content the added second line is a change. The result starts with a
  // freshly computed text change, which takes the place of the gathered one with source "old".
  auto ops = compute_semantic_operations("notes.txt", "first\nsecond\n", gathered, std::string("first\n"));
  ASSERT_TRUE(ops.has_value());
  ASSERT_GE(ops->size(), 2u);
  EXPECT_EQ(ops->front()["opType"], "text_change");
  EXPECT_EQ(ops->front()["source"], "text_compare_save");
  EXPECT_EQ(ops->back(), kSaveOpsLiveHint);  // the older change is replaced, the hint kept
  for (const auto& op : *ops) EXPECT_NE(op.value("source", ""), "old");
}

// Storing replaces what was pending. When no operation passes the filter, nothing is left to keep,
// so the file goes instead of staying with the earlier record.
TEST_F(PendingSaveOpsTest, StoreOfNothingValidDeletesThePendingFile) {
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, " d1 ", "a.psd", {kSaveOpsLayerChange}).ok());
  ASSERT_TRUE(fs::exists(pending_path()));
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {json{{"opType", "other"}}}).ok());
  EXPECT_FALSE(fs::exists(pending_path()));
  // Clearing succeeds even though the file is already gone.
  EXPECT_TRUE(clear_pending_semantic_save_ops(data_.path()).ok());
}

// The record for this file goes into the version; another file's stays for its own save.
TEST_F(PendingSaveOpsTest, CommitAppliesTheRecordOfItsOwnFileOnly) {
  const std::string a = recorded("a.psd", "aaaa");
  const std::string b = recorded("b.psd", "bbbb");
  // The drive id is stored with blanks around it and committed below as "d1", so the two have to
  // be matched without them.
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, " d1 ", "b.psd", {kSaveOpsLayerChange}).ok());
  // The commit returns nothing, so its effect is read from the pending file: still there after
  // a.psd's commit, gone after b.psd's.
  pending_semantic_save_ops_commit(*state_, "d1", "a.psd", a, pools());
  EXPECT_TRUE(fs::exists(pending_path()));
  pending_semantic_save_ops_commit(*state_, "d1", "b.psd", b, pools());
  EXPECT_FALSE(fs::exists(pending_path()));
  auto d = doc("b.psd");
  const auto* v = version(d, b);
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->semantic_operations.has_value());
  EXPECT_EQ(v->semantic_operations->front(), kSaveOpsLayerChange);
  auto log = activity_log_list(data_.path(), 20);
  ASSERT_TRUE(log.ok());
  bool logged = false;
  // The log entry has to name the version that received the operations, not just the file.
  for (const auto& item : *log)
    if (item.kind == "history.semantic_save_ops_commit" && item.meta["historyEventId"] == b) logged = true;
  EXPECT_TRUE(logged);
}

// The host bridge's commit-now goes into the newest version: the last of equal times.
TEST_F(PendingSaveOpsTest, CommitNowGoesIntoTheNewestVersionTheLastOfEqualTimes) {
  const std::string first = recorded("a.psd", "aaaa");
  const std::string second = recorded("a.psd", "bbbb");
  const std::string third = recorded("a.psd", "cccc");
  {
    // The block ends the write handle before the code below reads and changes the same history
    // again.
    auto history = history::FileHistory::open_for_write(*state_, "d1", history::FileKey::of("a.psd"));
    ASSERT_TRUE(history.ok());
    // The clock stands still while the three versions are recorded, so their times are set by
    // hand: the first gets +5, the other two share +9. That leaves a tie for the newest.
    for (auto& v : history->edit().versions) v.timestamp_ms = v.id == first ? kSaveOpsT0 + 5 : kSaveOpsT0 + 9;
    ASSERT_TRUE(history->commit(pools()).ok());
  }
  // The stored order decides the tie, and the test does not assume which of the two comes last.
  // The loop overwrites the id at each match, so the last one remains.
  std::string last_of_equal;
  for (const auto& v : doc("a.psd").versions)
    if (v.timestamp_ms == kSaveOpsT0 + 9) last_of_equal = v.id;
  ASSERT_TRUE(last_of_equal == second || last_of_equal == third);
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {kSaveOpsLayerChange}).ok());
  commit_pending_semantic_save_ops_now(*state_, "d1", "a.psd");
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_TRUE(has_layer_change("a.psd", last_of_equal));
  for (const std::string& id : {first, second, third}) {
    if (id != last_of_equal) {
      EXPECT_FALSE(has_layer_change("a.psd", id)) << id;
    }
  }

  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "empty.psd", {kSaveOpsLayerChange}).ok());
  commit_pending_semantic_save_ops_now(*state_, "d1", "empty.psd");
  EXPECT_TRUE(fs::exists(pending_path())) << "a file without a history leaves the record";
}

// The limit is 15 * 60 * 1000 = 900'000 ms and is itself still fresh. One millisecond more and the
// record is deleted without reaching the version.
TEST_F(PendingSaveOpsTest, FreshnessEndsAtFifteenMinutes) {
  const std::string a = recorded("a.psd", "aaaa");
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {kSaveOpsLayerChange}).ok());
  clock_->set_wall_ms(kSaveOpsT0 + 900'001);
  pending_semantic_save_ops_commit(*state_, "d1", "a.psd", a, pools());
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_FALSE(has_layer_change("a.psd", a));

  // Set back before storing, so that the second record gets the same starting time and its age is
  // exactly 900'000 ms at the commit.
  clock_->set_wall_ms(kSaveOpsT0);
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {kSaveOpsLayerChange}).ok());
  clock_->set_wall_ms(kSaveOpsT0 + 900'000);
  pending_semantic_save_ops_commit(*state_, "d1", "a.psd", a, pools());
  EXPECT_TRUE(has_layer_change("a.psd", a));
}

TEST_F(PendingSaveOpsTest, AnOversizedPendingFileIsDeletedUnread) {
  const std::string a = recorded("a.psd", "aaaa");
  // One byte over the limit is enough. The commit has to remove the file, not leave it in place
  // for later saves.
  testing::put(pending_path(), std::string(kPendingSemanticSaveOpsMaxBytes + 1, ' '));
  pending_semantic_save_ops_commit(*state_, "d1", "a.psd", a, pools());
  EXPECT_FALSE(fs::exists(pending_path()));
}

// An ordinary save carries the announced operations into its new version.
TEST_F(PendingSaveOpsTest, AnOrdinarySaveTakesThePendingOperations) {
  // Stored before a.psd has any version, so the record waits for the first save, which takes it
  // without a separate commit call.
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {kSaveOpsLayerChange}).ok());
  RecordVersionRequest request{.drive_id = "d1", .file_name = "a.psd", .reason = "saved", .content = "psd bytes"};
  auto made = record_local_version(*state_, request);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_FALSE(fs::exists(pending_path()));
  // The returned item already carries the operations, so a caller need not load the document again
  // to see them.
  ASSERT_TRUE(made->item.semantic_operations.has_value());
  EXPECT_EQ(made->item.semantic_operations->front(), kSaveOpsLayerChange);
}

// A save whose history cannot be written keeps the announced operations: the pending
// file goes only once a version holding them is saved.
TEST_F(PendingSaveOpsTest, AFailedHistoryWriteKeepsThePendingOperations) {
  // Recorded while writes still work, so that the two explicit commits below have an existing
  // version to aim at and fail only at the write.
  const std::string first = recorded("a.psd", "aaaa");
  ASSERT_TRUE(store_pending_semantic_save_ops(*state_, "d1", "a.psd", {kSaveOpsLayerChange}).ok());
  // The limit outlives the test, so the destructor lifts it even when an ASSERT leaves early.
  // Otherwise later tests in the same process could not save their histories.
  struct LimitBack {
    ~LimitBack() { history::local_history_set_write_max_bytes_for_testing(0); }
  } limit_back;
  history::local_history_set_write_max_bytes_for_testing(64);  // no document fits
  RecordVersionRequest request{.drive_id = "d1", .file_name = "a.psd", .reason = "saved", .content = "second"};
  EXPECT_FALSE(record_local_version(*state_, request).ok());
  EXPECT_TRUE(fs::exists(pending_path())) << "lost with the failed write";
  // The same rule is checked on the other two routes, the commit into a given version and the
  // commit-now. Each has to keep the file when its write fails.
  pending_semantic_save_ops_commit(*state_, "d1", "a.psd", first, pools());
  commit_pending_semantic_save_ops_now(*state_, "d1", "a.psd");
  EXPECT_TRUE(fs::exists(pending_path())) << "lost with the failed write";

  // Zero lifts the small limit, so the next save can succeed and pick up the record that survived
  // three failed writes.
  history::local_history_set_write_max_bytes_for_testing(0);
  request.content = "third";
  auto made = record_local_version(*state_, request);
  ASSERT_TRUE(made.ok()) << made.error().message;
  EXPECT_FALSE(fs::exists(pending_path()));
  EXPECT_TRUE(has_layer_change("a.psd", made->item.id));
  // The failed commits aimed at the first version, which must not have received the operations:
  // they end up in the third save's version alone.
  EXPECT_FALSE(has_layer_change("a.psd", first));
}

}  // namespace
}  // namespace kelvo::capture
