// Deleting a version on the user's request: the protection rule with and without
// force and the check held with the removal under the file's stripe, on real documents
// and files under a temporary data root.
#include "capture/version_delete_checked.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/record_kit/record_io.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_file.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::LocalHistory;
using history::LocalHistoryVersion;
using testing::put;
using testing::slurp;

// Runs the checked deletion against documents and snapshot files on disk, then reads both back to
// judge the outcome. A test builds versions, writes them through save(), calls remove(), and
// compares stored_ids() or the raw document bytes with the state before the call. A refusal must
// leave document and snapshot as they were; a deletion must take the entry and its snapshot
// together. The last test holds the file's stripe itself, so that a deletion on a second thread
// has to wait while the document changes.
class CheckedDeleteTest : public testing::StoredVersionsTest {
 protected:
  std::string rel() const { return history::local_history_rel_path(drive_, file_); }
  fs::path doc_path() const { return in_root(primary(), rel()); }
  // A failed ASSERT_TRUE returns from this helper only: the failure is recorded, but the calling
  // test carries on.
  void save(const LocalHistory& doc) {
    ASSERT_TRUE(history::local_history_persist(*state_, rel(), doc, config_).ok());
  }
  // A document that cannot be loaded yields an empty list, just like one without versions.
  std::vector<std::string> stored_ids() const {
    auto doc = history::local_history_load(data_.path(), drive_, file_);
    std::vector<std::string> out;
    if (!doc.ok()) return out;
    for (const auto& v : doc->versions) out.push_back(v.id);
    return out;
  }
  IoStatus remove(std::string_view id, bool force) {
    return history_delete_version_checked(*state_, drive_, file_, id, force);
  }
};

TEST_F(CheckedDeleteTest, TheProtectionTable) {
  using Change = std::function<void(LocalHistoryVersion&)>;
  struct Case {
    std::string name;
    Change change;
    bool force;
    std::string want;  // "" : deleted
  };
  // Pin is judged before the other marks, so a pinned milestone reports the pin. Blanks do not
  // protect: "  x  " counts for its one visible character and {" ", "final"} for its second tag,
  // while " \t " and {"", "  "} leave the version deletable. Reasons match by exact letter case.
  const Case cases[] = {
      {"pinned", [](auto& v) { v.pinned = true; }, false, "version_delete_pinned"},
      {"pinned milestone", [](auto& v) { v.pinned = v.is_milestone = true; }, false, "version_delete_pinned"},
      {"pinned, forced", [](auto& v) { v.pinned = true; }, true, ""},
      {"milestone", [](auto& v) { v.is_milestone = true; }, false, "version_delete_protected_reason"},
      {"milestone, forced", [](auto& v) { v.is_milestone = true; }, true, ""},
      {"one visible character of note", [](auto& v) { v.note = "  x  "; }, false, "version_delete_protected_reason"},
      {"one tag", [](auto& v) { v.tags = {" ", "final"}; }, false, "version_delete_protected_reason"},
      {"conflict_saved", [](auto& v) { v.reason = "conflict_saved"; }, false, "version_delete_protected_reason"},
      {"risk_checkpoint", [](auto& v) { v.reason = "risk_checkpoint"; }, false, "version_delete_protected_reason"},
      {"network_error_saved", [](auto& v) { v.reason = "network_error_saved"; }, false,
       "version_delete_protected_reason"},
      {"conflict_saved, forced", [](auto& v) { v.reason = "conflict_saved"; }, true, ""},
      {"a reason in other letter case", [](auto& v) { v.reason = "Conflict_Saved"; }, false, ""},
      {"blank note and tags, saved", [](auto& v) { v.note = " \t "; v.tags = {"", "  "}; }, false, ""},
  };
  for (const Case& c : cases) {
    // Both versions are rebuilt and saved afresh for each row, so a deletion in one row cannot
    // affect the next.
    LocalHistoryVersion base = full_version("A", 1000, "first");
    LocalHistoryVersion target = full_version("T", 2000, "second");
    target.parent_ids = {"A"};
    c.change(target);
    save(doc_of({target, base}));
    const std::string before = slurp(doc_path());

    auto result = remove("T", c.force);

    if (c.want.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error().message);
      EXPECT_EQ(stored_ids(), (std::vector<std::string>{"A"})) << c.name;
      EXPECT_FALSE(fs::exists(in_root(primary(), target.snapshot_rel))) << c.name;
    } else {
      // error() is read next, so a row that unexpectedly succeeds ends the whole test here.
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.want) << c.name;
      // Both refusals share this kind; only the message tells a pin from the other protections.
      EXPECT_EQ(result.error().kind, IoErrorKind::invalid_input) << c.name;
      EXPECT_EQ(slurp(doc_path()), before) << c.name;
      EXPECT_EQ(slurp(in_root(primary(), target.snapshot_rel)), "second") << c.name;
    }
  }
}

TEST_F(CheckedDeleteTest, AMissingVersionOrDocumentIsReportedAndChangesNothing) {
  auto no_document = remove("T", false);
  ASSERT_FALSE(no_document.ok());
  EXPECT_EQ(no_document.error().kind, IoErrorKind::not_found);

  save(doc_of({bare_version("A", 1000)}));
  const std::string before = slurp(doc_path());
  // Ids are compared exactly: with "A" stored, neither "a" nor " A" finds it, and force does not
  // turn a missing version into a success.
  for (const std::string id : {"T", "a", " A"}) {
    auto result = remove(id, true);
    ASSERT_FALSE(result.ok()) << id;
    EXPECT_EQ(result.error().message, "version_not_found") << id;
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found) << id;
  }
  EXPECT_EQ(slurp(doc_path()), before);
}

TEST_F(CheckedDeleteTest, TheLiveGuardSlotIsRemovedWithoutAnyCheckOrDocument) {
  history::HistoryIndex index = history::history_index_default(1);
  index.live_guard = history::LiveGuardSlot{};
  index.live_guard->drive_id = drive_;
  index.live_guard->file_name = file_;
  // This has to name the folder that receives current.bin below, because the removal takes the
  // slot's whole folder.
  index.live_guard->slot_root_abs = (primary() / "live_guard").string();
  ASSERT_TRUE(history::history_index_json_write(data_.path(), index).ok());
  put(primary() / "live_guard/current.bin", "slot");

  // No document was saved, so an ordinary id would give not_found here; the slot's reserved id is
  // resolved through the index instead.
  ASSERT_TRUE(remove(history::kLiveGuardSlotVersionId, false).ok());

  EXPECT_FALSE(history::history_index_load(data_.path())->live_guard.has_value());
  EXPECT_FALSE(fs::exists(primary() / "live_guard"));
}

// Another writer pins the version while the deletion waits for the file's stripe. A
// check made before taking the stripe would have seen no pin and deleted the pinned
// version; the check inside the stripe sees the pin and refuses.
TEST_F(CheckedDeleteTest, APinSetWhileTheDeletionWaitsIsNeverLost) {
  LocalHistoryVersion target = full_version("T", 2000, "second");
  target.parent_ids = {"A"};
  save(doc_of({target, bare_version("A", 1000)}));

  // Declared outside the block on purpose: the future's destructor waits for its thread. If an
  // assertion inside the block returns early, the stripe is released first and the waiting
  // deletion can finish; the other way round the test would hang.
  std::future<IoStatus> deleted;
  {
    history::HistoryFileLock stripe = history::history_file_lock(data_.path(), drive_, file_);
    ASSERT_TRUE(stripe);
    // The explicit async policy forces a second thread; a deferred task would not start until
    // get().
    deleted = std::async(std::launch::async, [&] { return remove("T", false); });
    // Long enough for a check outside the stripe to have read the unpinned version.
    ASSERT_EQ(deleted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto doc = history::local_history_load(data_.path(), drive_, file_);
    ASSERT_TRUE(doc.ok());
    for (auto& v : doc->versions) v.pinned = v.pinned || v.id == "T";
    save(*doc);
  }
  // The block has ended and released the stripe, so the deletion can now take it and get() can
  // return.
  auto result = deleted.get();

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "version_delete_pinned");
  auto after = history::local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->versions.size(), 2u);
  for (const auto& v : after->versions) EXPECT_EQ(v.pinned, v.id == "T") << v.id;
  EXPECT_EQ(slurp(in_root(primary(), target.snapshot_rel)), "second");
}

}  // namespace
}  // namespace kelvo::capture
