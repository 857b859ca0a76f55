// The file-history handle's removal of a file's documents, its write mode under a set of
// stripes a rename holds, and what the archive is told, on real documents under a
// temporary data root.
#include "history/documents/file_history.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/stored_versions_fixture.h"
#include "support/recording_archive_hooks.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// These tests put real history documents on disk, open them through FileHistory handles and check
// the disk, the handle's document and the recorded archive calls after each operation. The
// operations are removing a file's documents, forgetting a moved history, and committing under
// stripes that the caller already holds. The fixture registers a recording archive with the
// services, so a test can count the calls and read which version ids were reported removed or
// written. Per-thread parse counts show whether a document was read again.
class FileHistoryHandleTest : public testing::StoredVersionsTest {
 protected:
  FileHistoryHandleTest() { state_->services->provide<TimelineArchiveHooks>(archive_); }
  // Clears the unlink fault even when an ASSERT ended the test early, so that it can't reach the
  // tests that run after it in this process.
  ~FileHistoryHandleTest() override { set_history_document_unlink_fault_for_testing(0); }

  fs::path abs(const std::string& rel) const { return *resolve_data_path(data_.path(), rel); }
  // Writes a document naming `file` with `ids` at the data path `rel`, as it is on disk.
  void put_doc(const std::string& rel, const std::string& file, const std::vector<std::string>& ids) const {
    // Timestamps come from the list's size before each push, so ids A and B get 1000 and 1001. The
    // frame width of 640 is a marker: the in-place emptying test checks that it outlives the
    // versions.
    LocalHistory doc = new_local_history(drive_, file);
    for (const auto& id : ids) doc.versions.push_back(bare_version(id, 1000 + doc.versions.size()));
    doc.active_branch_id = "main";
    doc.branches.push_back({"main", "main"});
    doc.thumb_frame_w = 640;
    put(abs(rel), kit::to_json_pretty(doc));
  }
  FileHistory open_write(const std::string& file) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and won't compile in a
    // function that has to return a handle.
    auto opened = FileHistory::open_for_write(*state_, drive_, FileKey::of(file));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
    return std::move(opened).value();
  }

  std::shared_ptr<testing::RecordingArchiveHooks> archive_ = std::make_shared<testing::RecordingArchiveHooks>();
};

TEST_F(FileHistoryHandleTest, RemovingDocumentsTakesThisFilesCopiesOnlyAndReadsNoCopyTwice) {
  // A non-ASCII name: its legacy path differs from its current one, and another file
  // with as many non-ASCII letters shares that legacy path.
  const std::string file = "보고서.psd";
  const std::string other = "가나다.psd";
  const std::string current = local_history_rel_path(drive_, file);
  const std::string legacy = local_history_legacy_rel_path(drive_, file);
  // The table below needs these facts. With equal paths the second put_doc would overwrite the
  // first, and without the shared legacy path the third case could not place another file's
  // document where this file's would be.
  ASSERT_NE(current, legacy);
  ASSERT_EQ(legacy, local_history_legacy_rel_path(drive_, other));
  ASSERT_EQ(local_history_unsuffixed_rel_path(drive_, file), current);

  struct Case {
    std::string name;
    std::string at_current;  // "" none, else whose document
    std::string at_legacy;
    std::vector<std::string> removed;
    // Opening already costs one parse. Removal adds one only when a legacy copy has not been read
    // yet and its owner must be learned from its contents: 1 for "both this file's", 0 when the
    // handle was itself loaded from the legacy path.
    uint64_t parses_to_remove;  // beyond the handle's own load
  };
  // In the last case the current path is expected in the removed list although no document was put
  // there.
  const std::vector<Case> cases = {
      {"current only", file, "", {current}, 0},
      {"both this file's", file, file, {current, legacy}, 1},
      {"another file at the legacy path", file, other, {current}, 1},
      {"loaded from the legacy path", "", file, {current, legacy}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean disk and an empty recording. The third case leaves the other
    // file's document at the legacy path on purpose, and it would otherwise leak into the fourth.
    fs::remove(abs(current));
    fs::remove(abs(legacy));
    archive_->synced.clear();
    archive_->changes.clear();
    if (!c.at_current.empty()) put_doc(current, c.at_current, {"A", "B"});
    if (!c.at_legacy.empty()) put_doc(legacy, c.at_legacy, {"A", "L"});

    const uint64_t before_open = local_history_parses_on_this_thread();
    FileHistory history = open_write(file);
    ASSERT_TRUE(history.existed());
    const uint64_t before_remove = local_history_parses_on_this_thread();
    // One parse also holds for the case with nothing at the current path: falling back to the
    // legacy path does not parse twice.
    EXPECT_EQ(before_remove - before_open, 1u);
    auto removed = history.remove_documents();

    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(local_history_parses_on_this_thread() - before_remove, c.parses_to_remove);
    EXPECT_EQ(*removed, c.removed);
    EXPECT_FALSE(fs::exists(abs(current)));
    // The legacy document survives only in the case where it belongs to the other file.
    EXPECT_EQ(fs::exists(abs(legacy)), c.at_legacy == other);
    // The archive hears once that the file holds none of the versions it had.
    ASSERT_EQ(archive_->synced.size(), 1u);
    EXPECT_TRUE(archive_->synced[0].versions.empty());
    EXPECT_EQ(archive_->synced[0].file_name, file);
    ASSERT_TRUE(archive_->changes[0].has_value());
    // The archive is told the ids of the document the handle loaded. When both copies are this
    // file's, that is A and B; the L found only in the legacy copy is not reported.
    const std::vector<std::string> loaded_ids = c.at_current.empty() ? std::vector<std::string>{"A", "L"}
                                                                     : std::vector<std::string>{"A", "B"};
    EXPECT_EQ(archive_->changes[0]->removed_version_ids, loaded_ids);
    EXPECT_TRUE(archive_->changes[0]->written_version_ids.empty());
    // Nothing is left for a commit to write.
    EXPECT_TRUE(history.doc().versions.empty());
    // Committing after a removal succeeds but must not bring the document back.
    ASSERT_TRUE(history.commit(config_).ok());
    EXPECT_FALSE(fs::exists(abs(current)));
  }
}

TEST_F(FileHistoryHandleTest, ADocumentThatCannotBeUnlinkedIsEmptiedInPlace) {
  put_doc(local_history_rel_path(drive_, file_), file_, {"A"});
  FileHistory history = open_write(file_);
  // Set after opening, so only the removal meets the fault. It then falls back to writing an empty
  // document over the old one, which still counts as success and is reported to the archive once.
  set_history_document_unlink_fault_for_testing(EBUSY);

  auto removed = history.remove_documents();

  ASSERT_TRUE(removed.ok()) << removed.error().message;
  auto left = local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(left.ok()) << left.error().message;
  EXPECT_TRUE(left->versions.empty());
  EXPECT_TRUE(left->branches.empty());
  EXPECT_FALSE(left->active_branch_id.has_value());
  EXPECT_EQ(left->drive_id, drive_);
  EXPECT_EQ(left->file_name, file_);
  // Emptying drops versions, branches and the active branch but keeps the drive, the name and the
  // frame width.
  EXPECT_EQ(left->thumb_frame_w, 640u);
  EXPECT_EQ(archive_->synced.size(), 1u);
}

TEST_F(FileHistoryHandleTest, WhenNeitherUnlinkingNorEmptyingWorksItSaysSoAndTheArchiveIsNotTold) {
  const std::string rel = local_history_rel_path(drive_, file_);
  put_doc(rel, file_, {"A"});
  FileHistory history = open_write(file_);
  // A folder where the document was: unlinking it and renaming over it both fail.
  fs::remove(abs(rel));
  // The file inside keeps the folder non-empty, so neither an unlink nor a rename of a file can
  // replace it. The last checks show that it is left untouched.
  put(abs(rel) / "inside", "kept");
  ::testing::internal::CaptureStderr();

  auto removed = history.remove_documents();

  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "io_error");
  EXPECT_EQ(removed.error().kind, IoErrorKind::other);
  EXPECT_NE(err.find("delete_file_history: unlink+empty both failed (.../history.json): unlink="), std::string::npos)
      << err;
  EXPECT_NE(err.find(" write="), std::string::npos) << err;
  EXPECT_EQ(slurp(abs(rel) / "inside"), "kept");
  EXPECT_TRUE(archive_->synced.empty());
  // After a failed removal the handle still holds its one version, in step with an archive that
  // heard nothing.
  EXPECT_EQ(history.doc().versions.size(), 1u);
}

TEST_F(FileHistoryHandleTest, AReadHandleRemovesNothing) {
  const std::string rel = local_history_rel_path(drive_, file_);
  put_doc(rel, file_, {"A"});
  auto history = FileHistory::open_for_read(*state_, drive_, FileKey::of(file_));
  ASSERT_TRUE(history.ok());

  auto removed = history->remove_documents();

  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "invalid_input");
  EXPECT_TRUE(fs::exists(abs(rel)));
  // On a write handle an empty moved list would report A as removed; a read handle must stay
  // silent.
  history->forget_moved({});
  EXPECT_TRUE(archive_->synced.empty());
}

TEST_F(FileHistoryHandleTest, AHandleUnderAHeldSetWritesWithoutTakingItsStripeAgain) {
  // A name on another stripe than file_, for a set that does not hold file_'s.
  std::string elsewhere = "elsewhere-0.md";
  // Stripes are picked by hash, so two names can share one. The loop tries elsewhere-1.md,
  // elsewhere-2.md and so on until the stripe differs from file_'s.
  for (int i = 1; history_lock_stripe_index(drive_, elsewhere) == history_lock_stripe_index(drive_, file_); ++i)
    elsewhere = "elsewhere-" + std::to_string(i) + ".md";
  {
    // This block ends the first set's life before the second one, which covers the same stripe, is
    // taken.
    const HistoryStripeSet other = history_lock_stripes_of(data_.path(), drive_, {elsewhere});
    ASSERT_TRUE(other);
    // Holding some stripe is not enough: the set must cover the stripe of the file being opened.
    auto refused = FileHistory::open_for_write_held(*state_, drive_, FileKey::of(file_), other);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "invalid_input");
  }

  const HistoryStripeSet held = history_lock_stripes_of(data_.path(), drive_, {file_, elsewhere});
  ASSERT_TRUE(held);
  auto history = FileHistory::open_for_write_held(*state_, drive_, FileKey::of(file_), held);
  ASSERT_TRUE(history.ok()) << history.error().message;
  EXPECT_FALSE(history->existed());
  history->edit().versions.push_back(bare_version("A", 1000));
  auto saved = history->commit(config_);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  EXPECT_EQ(saved->written_version_ids, std::vector<std::string>{"A"});
  auto stored = local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->versions.size(), 1u);

  // After release the handle no longer has the right to write, so the edit that adds B stays in
  // memory and the commit is refused.
  history->release();
  history->edit().versions.push_back(bare_version("B", 2000));
  auto after_release = history->commit(config_);
  ASSERT_FALSE(after_release.ok());
  EXPECT_EQ(after_release.error().message, "invalid_input");
}

TEST_F(FileHistoryHandleTest, ForgettingAMovedHistoryTellsTheArchiveOnlyWhatDidNotMoveAndTouchesNoFile) {
  const std::string rel = local_history_rel_path(drive_, file_);
  put_doc(rel, file_, {"A", "B", "C"});
  const std::string before = slurp(abs(rel));
  FileHistory history = open_write(file_);

  const std::vector<std::string> moved{"A", "C"};
  // Of A, B and C, the ids A and C moved, so only B is reported as removed. The archive still sees
  // an empty version list for this file name.
  history.forget_moved(moved);

  ASSERT_EQ(archive_->synced.size(), 1u);
  EXPECT_TRUE(archive_->synced[0].versions.empty());
  EXPECT_EQ(archive_->synced[0].file_name, file_);
  ASSERT_TRUE(archive_->changes[0].has_value());
  EXPECT_EQ(archive_->changes[0]->removed_version_ids, std::vector<std::string>{"B"});
  EXPECT_EQ(slurp(abs(rel)), before);
  // The later commit succeeds without writing: the document's bytes stay as they were before the
  // handle was opened.
  ASSERT_TRUE(history.commit(config_).ok());
  EXPECT_EQ(slurp(abs(rel)), before);
}

}  // namespace
}  // namespace kelvo::history
