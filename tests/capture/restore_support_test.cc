/*
 * Tests two steps that follow a restore: attaching the recorded version to the line of the version
 * it was restored from, and entering it in the history index. A test persists a small document,
 * sometimes with an open context or an index, makes the call and then reads the files back from
 * disk. The fixture puts its event recorder into the shared state, so index updates can also be
 * judged by the events they send. Failing calls are checked by comparing the stored bytes before
 * and after.
 */
#include "capture/restore_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "base/record_kit/record_io.h"
#include "capture/checkpoint_fixture.h"
#include "history/documents/document_load.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_file.h"
#include "history/opened_copies/open_context.h"
#include "history/records/open_version_context.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// The events the pages would get.
class RestoreSupportEvents final : public AppHandle {
 public:
  // The payload is dropped, since the tests ask only how often a name was sent. The lock lets emit
  // and count run on different threads.
  void emit(std::string_view event, std::string_view) override {
    std::lock_guard lock(mutex_);
    names_.emplace_back(event);
  }
  size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return size_t(std::count(names_.begin(), names_.end(), name));
  }

 private:
  // Mutable so that the const count() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

class RestoreSupport : public testing::CheckpointTest {
 protected:
  // The base class has built state_ and events_ has its initial value before this body runs, so
  // the recorder is in place before a test makes its first call.
  RestoreSupport() { state_->services->events = events_; }

  // Reads the document from disk again, so a check sees what was written and not the object the
  // test built. The result is dereferenced unchecked, so a loadable document has to exist.
  history::LocalHistory reload() const { return *history::local_history_load(data_.path(), drive_, file_); }
  // The pointer refers into doc, so the caller must keep the document in a variable while using
  // the result. Null means that no version has the id.
  const history::LocalHistoryVersion* version_in(const history::LocalHistory& doc, std::string_view id) const {
    for (const auto& v : doc.versions)
      if (v.id == id) return &v;
    return nullptr;
  }
  fs::path context_path() const { return data_.path() / "Metadata" / "OpenContext.json"; }
  // Branch "main" and version "older" are fixed starting values. They differ from what a
  // successful attach to "A" on "take/first" writes, so an updated context can be told from an
  // untouched one.
  void write_context(const std::string& file_name, uint64_t opened_at) {
    history::OpenContext context;
    context.drive_id = drive_;
    context.file_name = file_name;
    context.opened_at_ms = opened_at;
    context.opened_from_version_id = "older";
    context.branch_id = "main";
    put(context_path(), kit::to_json_pretty(context));
  }
  history::OpenContext stored_context() const {
    return *kit::read_json_text<history::OpenContext>(slurp(context_path()));
  }
  fs::path index_path() const { return primary() / "history_index.json"; }

  std::shared_ptr<RestoreSupportEvents> events_ = std::make_shared<RestoreSupportEvents>();
};

// B starts as a delta with parent X, and the restored version A lies on "take/first". Attaching B
// to A has to change B's branch, parent and kind, the document's active branch, and the open
// context of the file.
TEST_F(RestoreSupport, RecordedVersionBecomesTheWorkingHeadOfTheRestoredLine) {
  auto a = full_version("A", now() - 5000, "old");
  a.branch_id = "take/first";
  auto x = full_version("X", now() - 3000, "mid");
  auto b = full_version("B", now() - 1000, "old");
  b.parent_ids = {"X"};
  b.commit_kind = "delta";
  persist(doc_of({a, x, b}));
  write_context(file_, now() - 60'000);

  auto branch = restore_attach_working_head(*state_, config_, drive_, file_, "A", "B");
  ASSERT_TRUE(branch.ok()) << branch.error().message;
  EXPECT_EQ(*branch, "take/first");
  const auto doc = reload();
  const auto* moved = version_in(doc, "B");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->branch_id, "take/first");
  // The parents are replaced, not extended: {"X"} becomes {"A"}, although X was saved as a version
  // too.
  EXPECT_EQ(moved->parent_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(moved->commit_kind, "snapshot");
  EXPECT_EQ(doc.active_branch_id, "take/first");
  const auto context = stored_context();
  EXPECT_EQ(context.branch_id, "take/first");
  EXPECT_EQ(context.opened_from_version_id, "A");
}

// Each step is one operation on the file's history that reads the document once: the
// attach (which saves it), and the index update for an item not yet indexed (an item
// already there needs no document).
TEST_F(RestoreSupport, EveryStepParsesTheHistoryAtMostOnce) {
  auto a = full_version("A", now() - 5000, "old");
  a.branch_id = "take/first";
  persist(doc_of({a, full_version("B", now() - 1000, "old")}));
  // The index starts empty so that the first index update below really has an item to add.
  write_index({});
  // The order of the steps matters: the third expects B to be indexed already, which the second
  // has just done.
  const struct {
    const char* what;
    std::function<bool()> step;
    uint64_t parses;
  } steps[] = {
      {"the attach", [&] { return restore_attach_working_head(*state_, config_, drive_, file_, "A", "B").ok(); }, 1},
      {"the index update", [&] { return restore_update_history_index(*state_, drive_, file_, "B").value_or(false); },
       1},
      {"the index update of an indexed item",
       [&] { return !restore_update_history_index(*state_, drive_, file_, "B").value_or(true); }, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The counter keeps running across steps, so only the difference belongs to this one. The
    // reload after the loop parses too and therefore stays outside the measured part.
    const uint64_t before = history::local_history_parses_on_this_thread();
    EXPECT_TRUE(step.step());
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, step.parses);
  }
  const auto doc = reload();
  EXPECT_EQ(version_in(doc, "B")->parent_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(doc.active_branch_id, "take/first");
  EXPECT_EQ(history::history_index_load(data_.path())->recent.size(), 1u);
}

// A is given no branch, so the result falls back to "main" even though both B and the document's
// active branch start on "take/side".
TEST_F(RestoreSupport, RestoredVersionWithoutBranchLeadsToMainAndOtherContextsStay) {
  auto a = full_version("A", now() - 5000, "old");
  auto side = full_version("S", now() - 4000, "side");
  side.branch_id = "take/side";
  auto b = full_version("B", now() - 1000, "old");
  b.branch_id = "take/side";
  auto doc = doc_of({a, side, b});
  doc.active_branch_id = "take/side";
  persist(doc);
  // This context names another file, so the attach must leave it byte for byte as it was, unlike a
  // context of the restored file.
  write_context("other/file.md", now() - 60'000);
  const std::string context_before = slurp(context_path());

  auto branch = restore_attach_working_head(*state_, config_, drive_, file_, "A", "B");
  ASSERT_TRUE(branch.ok()) << branch.error().message;
  EXPECT_EQ(*branch, "main");
  const auto after = reload();
  EXPECT_EQ(version_in(after, "B")->branch_id, "main");
  EXPECT_EQ(after.active_branch_id, "main");
  EXPECT_EQ(slurp(context_path()), context_before);
}

TEST_F(RestoreSupport, MissingVersionFailsAndLeavesTheHistoryAlone) {
  persist(doc_of({full_version("A", now() - 5000, "old")}));
  const fs::path doc_file = in_root(primary(), history::local_history_rel_path(drive_, file_));
  const std::string before = slurp(doc_file);
  // Each pair has one id that exists and one that does not, so both the recorded and the restored
  // version are tried as the missing one. Both give the same error.
  for (auto [restored, recorded] : {std::pair{"A", "nope"}, std::pair{"nope", "A"}}) {
    auto branch = restore_attach_working_head(*state_, config_, drive_, file_, restored, recorded);
    ASSERT_FALSE(branch.ok());
    EXPECT_EQ(branch.error().message, "version_not_found");
  }
  EXPECT_EQ(slurp(doc_file), before);
}

TEST_F(RestoreSupport, AttachingWithoutTheFilesLockFailsAndChangesNothing) {
  auto a = full_version("A", now() - 5000, "old");
  a.branch_id = "take/first";
  persist(doc_of({a, full_version("B", now() - 1000, "old")}));
  const fs::path doc_file = in_root(primary(), history::local_history_rel_path(drive_, file_));
  const std::string before = slurp(doc_file);
  // The stripe's lock file cannot be opened: a folder stands in its place.
  fs::create_directories(
      history::history_stripe_lock_file(data_.path(), history::history_lock_stripe_index(drive_, file_)));
  // Both versions exist, so the lock is the only thing that can make this call fail. Without it
  // the document must not be rewritten.
  auto branch = restore_attach_working_head(*state_, config_, drive_, file_, "A", "B");
  ASSERT_FALSE(branch.ok());
  EXPECT_EQ(branch.error().message, "io_error");
  EXPECT_EQ(slurp(doc_file), before);
}

// The index already holds N and A. B's time lies between theirs, so it has to be inserted in the
// middle and not simply put at the front or the end.
TEST_F(RestoreSupport, IndexGetsTheRecordedVersionOnce) {
  auto v = full_version("B", now() - 1000, "content");
  v.reason = "manual_backup";
  v.branch_id = "take/first";
  v.parent_ids = {"A"};
  v.tags = {"keep"};
  v.summary = "saved";  // a bare reason code is no summary
  persist(doc_of({full_version("A", now() - 5000, "old"), v}));
  auto older = item_of(full_version("A", now() - 5000, "old"));
  auto newer = item_of(full_version("N", now(), "new"));
  write_index({newer, older});

  // Blanks around the id are ignored: "  B " adds B, and the plain "B" below then finds it already
  // there and returns false.
  auto first = restore_update_history_index(*state_, drive_, file_, "  B ");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);
  auto second = restore_update_history_index(*state_, drive_, file_, "B");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  // Two calls but one event, because a call that adds nothing announces nothing.
  EXPECT_EQ(events_->count("history:timeline-changed"), 1u);

  const auto index = *history::history_index_load(data_.path());
  ASSERT_EQ(index.recent.size(), 3u);
  EXPECT_EQ(index.recent[0].id, "N");  // newest first
  const auto& item = index.recent[1];
  EXPECT_EQ(item.id, "B");
  EXPECT_EQ(item.reason, "manual_backup");
  EXPECT_FALSE(item.reason_label.empty());
  EXPECT_EQ(item.source, "local");
  ASSERT_TRUE(item.storage);
  EXPECT_EQ(item.storage->type, "local");
  // The text "content" has 7 bytes.
  EXPECT_EQ(item.byte_length, 7u);
  EXPECT_EQ(item.branch_id, "take/first");
  EXPECT_EQ(item.parent_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(item.tags, std::vector<std::string>{"keep"});
  EXPECT_EQ(item.summary, std::nullopt);
  EXPECT_EQ(index.recent[2].id, "A");
}

// A blank id is a successful call that adds nothing, while an id the document lacks is an error.
// Neither may touch the index file or send an event.
TEST_F(RestoreSupport, IndexUpdateEdges) {
  persist(doc_of({full_version("B", now() - 1000, "content")}));
  write_index({});
  const std::string before = slurp(index_path());
  auto blank = restore_update_history_index(*state_, drive_, file_, "   ");
  ASSERT_TRUE(blank.ok());
  EXPECT_FALSE(*blank);
  auto missing = restore_update_history_index(*state_, drive_, file_, "Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "version_not_found");
  EXPECT_EQ(slurp(index_path()), before);
  EXPECT_EQ(events_->count("history:timeline-changed"), 0u);

  // An item of a drive id that differs only in case is not this file's.
  auto other_case = item_of(full_version("B", now() - 1000, "content"));
  // The item has the id "B" and the same file as the update below. Only the drive id keeps them
  // apart, so a comparison that ignored case would take B as already indexed and return false.
  other_case.drive_id = "DRIVE_1";
  write_index({other_case});
  auto added = restore_update_history_index(*state_, drive_, file_, "B");
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_TRUE(*added);
  EXPECT_EQ(history::history_index_load(data_.path())->recent.size(), 2u);
}

}  // namespace
}  // namespace kelvo::capture
