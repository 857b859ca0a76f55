// Deleting one version on real history documents, stored files, chunks, the history
// index and the activity log under a temporary data root (and a secondary pool).
#include "history/versions/version_delete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "activity/activity_log.h"
#include "base/record_kit/record_io.h"
#include "core/app_handle.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_lock.h"
#include "history/index/history_index_file.h"
#include "settings/app_preferences.h"
#include "support/chunk_content.h"
#include "support/recording_archive_hooks.h"
#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// The events the pages would get.
class DeleteTestEvents final : public AppHandle {
 public:
  // Copies both views into strings under the lock: the sink keeps them past the call, and the
  // concurrent test has four threads deleting at once.
  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
  }
  // Hands out a copy taken under the lock, so a test can compare the list without holding the
  // mutex while another thread emits.
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Tests compare the sink's whole list with a list of this one pair, so a missing event, a second
// one or a different payload fails them alike.
const std::pair<std::string, std::string> kDeleteTimelineChanged{"history:timeline-changed", "{}"};

// Each test puts a document and its files on disk, deletes through the core function, then reads
// the disk again. Nothing is asserted on an in-memory document left over from the setup, so what
// counts is what the deletion really wrote or removed.
class DeleteVersion : public testing::StoredVersionsTest {
 protected:
  // The fixture keeps its own reference to the sink. A test can therefore still read the events
  // after it has taken the sink out of the services.
  DeleteVersion() {
    events_ = std::make_shared<DeleteTestEvents>();
    state_->services->events = events_;
  }

  // The path is relative to a storage root, so the same value finds the document in the history
  // root and its copy in the pool.
  std::string rel() const { return local_history_rel_path(drive_, file_); }
  fs::path doc_path() const { return in_root(primary(), rel()); }
  fs::path folder() const { return in_root(primary(), local_history_dir_rel_path(drive_, file_)); }
  // Goes through the normal persist, which can refuse a document, for example one that names a
  // parent it does not hold. The assertion ends this helper alone; the calling test runs on.
  void save(const LocalHistory& doc) { ASSERT_TRUE(local_history_persist(*state_, rel(), doc, config_).ok()); }
  // Writes the document as it is, without the save's checks and clean-up.
  void write_raw(const LocalHistory& doc) { put(doc_path(), kit::to_json_pretty(doc)); }
  // Loads from disk on purpose. A failed load is recorded as a test failure and yields an empty
  // document, so later comparisons fail plainly instead of reading a missing value.
  LocalHistory reload() const {
    auto doc = local_history_load(data_.path(), drive_, file_);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : LocalHistory{};
  }
  // Keeps the document's order, so comparisons also check that a deletion does not reorder the
  // versions left. The tests list the newest version first.
  std::vector<std::string> ids_of(const LocalHistory& doc) const {
    std::vector<std::string> out;
    for (const auto& v : doc.versions) out.push_back(v.id);
    return out;
  }
  // The reference points into the document passed in, so that document has to outlive it. For an
  // unknown id the test is marked as failed and a static empty version is returned, which keeps
  // the reference valid.
  const LocalHistoryVersion& version_in(const LocalHistory& doc, std::string_view id) const {
    for (const auto& v : doc.versions) {
      if (v.id == id) return v;
    }
    static const LocalHistoryVersion none;
    ADD_FAILURE() << "no version " << id;
    return none;
  }
  // Works on a copy: the caller's version keeps its old parents, and its paths stay usable for
  // checks after the deletion.
  LocalHistoryVersion with_parents(LocalHistoryVersion v, std::vector<std::string> parents) const {
    v.parent_ids = std::move(parents);
    return v;
  }
  // The chunk files of the file in the history root.
  std::set<std::string> chunk_files() const {
    // Holds bare file names without their subfolders. A missing chunk folder counts as an empty
    // set, not as an error.
    std::set<std::string> out;
    const fs::path dir = in_root(primary(), local_chunk_dir_rel_for_file(drive_, file_));
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  }
  IoStatus remove(std::string_view id) { return history_delete_version_core(*state_, drive_, file_, id); }

  std::shared_ptr<DeleteTestEvents> events_;
};

// The chain C, B, A becomes C, A. The test separates what B owns alone (manifest, high-quality
// thumbnail, its chunks) from what C still needs (the shared thumbnail).
TEST_F(DeleteVersion, TheMiddleOfAChainGoesItsChildMovesToItsParentAndSharedFilesStay) {
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion c = delta_version("C", 3000, testing::chunk_test_seeded_bytes(9, 70000));
  // C is stored before B so that this set holds just what A and C need. The chunks that appear
  // afterwards are B's own and are the ones the deletion has to remove.
  const std::set<std::string> chunks_without_b = chunk_files();
  LocalHistoryVersion b = delta_version("B", 2000, testing::chunk_test_seeded_bytes(8, 70000));
  // Without chunks of B's own, the comparison of the chunk sets at the end would hold even if the
  // deletion removed no chunk.
  ASSERT_GT(chunk_files().size(), chunks_without_b.size());
  // B and C show one thumbnail file; B's high-quality thumbnail and manifest are its own.
  const std::string shared_thumb = version_thumb_rel_path(drive_, file_, "shared");
  put(in_root(primary(), shared_thumb), "png");
  b.thumb_rel = shared_thumb;
  c.thumb_rel = shared_thumb;
  const fs::path b_hq = in_root(primary(), version_thumb_hq_rel_path(drive_, file_, "B"));
  const fs::path c_hq = in_root(primary(), version_thumb_hq_rel_path(drive_, file_, "C"));
  put(b_hq, "hq b");
  put(c_hq, "hq c");
  save(doc_of({with_parents(c, {"B"}), with_parents(b, {"A"}), a}));
  const fs::path b_manifest = in_root(primary(), b.snapshot_rel);
  ASSERT_TRUE(fs::exists(b_manifest));

  ASSERT_TRUE(remove("B").ok());

  const LocalHistory after = reload();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(version_in(after, "C").parent_ids, (std::vector<std::string>{"A"}));
  EXPECT_FALSE(fs::exists(b_manifest));
  EXPECT_FALSE(fs::exists(b_hq));
  EXPECT_TRUE(fs::exists(in_root(primary(), shared_thumb)));
  EXPECT_TRUE(fs::exists(c_hq));
  EXPECT_TRUE(fs::exists(in_root(primary(), c.snapshot_rel)));
  EXPECT_TRUE(fs::exists(in_root(primary(), a.snapshot_rel)));
  // Equality checks both directions: B's chunks are gone, and no chunk of C went with them.
  EXPECT_EQ(chunk_files(), chunks_without_b);
  EXPECT_EQ(events_->all(), (std::vector{kDeleteTimelineChanged}));
}

// Deletes from the newest end: with B gone the head of main moves to A, and with A gone both base
// and head are empty.
TEST_F(DeleteVersion, ABranchWhoseHeadGoesEndsOnItsParentOrOnNothing) {
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion b = full_version("B", 2000, "second");
  save(doc_of({with_parents(b, {"A"}), a}));
  // Returns base and head as copies, so the pair outlives the temporary document passed in. A
  // missing main branch gives the text "no main" instead of an empty optional; otherwise a lost
  // branch would pass for one that names no version.
  auto main_ends = [](const LocalHistory& doc) {
    for (const LocalHistoryBranch& branch : doc.branches) {
      if (branch.branch_id == "main") return std::pair{branch.base_version_id, branch.head_version_id};
    }
    return std::pair{std::optional<std::string>("no main"), std::optional<std::string>("no main")};
  };
  ASSERT_TRUE(remove("B").ok());
  EXPECT_EQ(main_ends(reload()).second, std::optional<std::string>("A"));
  // The last version gone: the branch names none, so the next one has no parent that is gone.
  ASSERT_TRUE(remove("A").ok());
  const auto [base, head] = main_ends(reload());
  EXPECT_EQ(head, std::nullopt);
  EXPECT_EQ(base, std::nullopt);
}

// Covers two ways of sharing: C names the very snapshot file of B, while D and E have separate
// manifests over the same chunks. The chain E, D, C, B, A ends as E, C, A.
TEST_F(DeleteVersion, ASnapshotOrChunkAnotherVersionRefersToStays) {
  const std::string content = testing::chunk_test_seeded_bytes(5, 70000);
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion b = full_version("B", 2000, "second");
  LocalHistoryVersion c = bare_version("C", 3000);
  c.snapshot_rel = b.snapshot_rel;  // C stored nothing new: it shows B's content
  LocalHistoryVersion d = delta_version("D", 4000, content);
  const std::set<std::string> chunks = chunk_files();
  LocalHistoryVersion e = delta_version("E", 5000, content);  // the same chunks as D
  // Shows that storing E added no chunk file, so D's chunks really are shared when D is deleted.
  ASSERT_EQ(chunk_files(), chunks);
  save(doc_of({with_parents(e, {"D"}), with_parents(d, {"C"}), with_parents(c, {"B"}), with_parents(b, {"A"}), a}));

  ASSERT_TRUE(remove("B").ok());
  ASSERT_TRUE(remove("D").ok());

  EXPECT_EQ(slurp(in_root(primary(), b.snapshot_rel)), "second");
  // The manifest is D's own and goes, although the chunks it listed stay for E.
  EXPECT_FALSE(fs::exists(in_root(primary(), d.snapshot_rel)));
  EXPECT_TRUE(fs::exists(in_root(primary(), e.snapshot_rel)));
  EXPECT_EQ(chunk_files(), chunks);
  const LocalHistory after = reload();
  EXPECT_EQ(version_in(after, "C").parent_ids, (std::vector<std::string>{"A"}));
  EXPECT_EQ(version_in(after, "E").parent_ids, (std::vector<std::string>{"C"}));
}

// After the deletion no version in the primary document names B's snapshot; P, in the pool's
// document, still does. A search for references that stopped at the document being edited would
// remove a file P needs.
TEST_F(DeleteVersion, AFileAVersionOfAnotherCopyRefersToStays) {
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion b = full_version("B", 2000, "second");
  save(doc_of({with_parents(b, {"A"}), a}));
  LocalHistoryVersion p = bare_version("P", 1500);
  p.snapshot_rel = b.snapshot_rel;
  p.storage_pool_id = "pool_a";
  // Writes a second document for the same file at the same relative path, but under the pool's
  // root.
  ASSERT_TRUE(local_history_persist_to_abs(*state_, in_root(pool(), rel()), doc_of({p}), config_).ok());

  ASSERT_TRUE(remove("B").ok());

  // P belongs to the pool's document and must not turn up in the primary one.
  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"A"}));
  EXPECT_EQ(slurp(in_root(primary(), b.snapshot_rel)), "second");
}

// The document lies in the history root while B's files lie in the pool, so the removal has to
// choose the root from the version's storage_pool_id. Looking in the history root would leave
// these files behind.
TEST_F(DeleteVersion, TheOnlyVersionInAPoolTakesItsFilesFromThePool) {
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion b = full_version("B", 2000, "pooled", pool());
  b.storage_pool_id = "pool_a";
  b.thumb_rel = version_thumb_rel_path(drive_, file_, "B");
  put(in_root(pool(), b.thumb_rel), "png");
  const fs::path b_hq = in_root(pool(), version_thumb_hq_rel_path(drive_, file_, "B"));
  put(b_hq, "hq");
  save(doc_of({with_parents(b, {"A"}), a}));
  ASSERT_TRUE(fs::exists(in_root(pool(), b.snapshot_rel)));

  ASSERT_TRUE(remove("B").ok());

  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"A"}));
  EXPECT_FALSE(fs::exists(in_root(pool(), b.snapshot_rel)));
  EXPECT_FALSE(fs::exists(in_root(pool(), b.thumb_rel)));
  EXPECT_FALSE(fs::exists(b_hq));
  EXPECT_TRUE(fs::exists(in_root(primary(), a.snapshot_rel)));
}

// The children lose B and take over B's parents after the ones they keep. Parent ids are compared
// with surrounding spaces trimmed, blank ones are dropped, a parent already present is not added
// again, and a version never becomes its own parent. B's list "A", " Y", "" thus counts as A, Y.
TEST_F(DeleteVersion, AMergeParentsChildrenTakeItsParentsOnceAndNeverThemselves) {
  // Y and B name each other: the document on disk holds a cycle that the deletion ends.
  write_raw(doc_of({with_parents(bare_version("M", 5000), {"B", "X"}),
                    with_parents(bare_version("D", 4000), {" B ", "A"}),
                    with_parents(bare_version("Y", 3500), {"B"}), with_parents(bare_version("X", 3000), {"A"}),
                    with_parents(bare_version("B", 2000), {"A", " Y", ""}), bare_version("A", 1000)}));

  ASSERT_TRUE(remove("B").ok());

  const LocalHistory after = reload();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"M", "D", "Y", "X", "A"}));
  // M had B, X. B goes, X stays in front, then A and Y are added.
  EXPECT_EQ(version_in(after, "M").parent_ids, (std::vector<std::string>{"X", "A", "Y"}));
  // D named B as " B " and already had A, so it gains just Y.
  EXPECT_EQ(version_in(after, "D").parent_ids, (std::vector<std::string>{"A", "Y"}));
  // Y would inherit A and Y; its own id is left out, which ends the cycle.
  EXPECT_EQ(version_in(after, "Y").parent_ids, (std::vector<std::string>{"A"}));
  // X never named B, so its parents are untouched.
  EXPECT_EQ(version_in(after, "X").parent_ids, (std::vector<std::string>{"A"}));
}

// Unlike the parent ids in a document, the id asked for is not trimmed or folded in case. A
// version whose id really contains spaces is found just by that same text.
TEST_F(DeleteVersion, IdsAreLookedUpExactly) {
  write_raw(doc_of({bare_version(" B ", 3000), bare_version("B2", 2000), bare_version("A", 1000)}));
  const std::string before = slurp(doc_path());

  // The ids try a trimmed form, a half-trimmed form, another case, an empty id and one that
  // matches nothing. A loose match on " B " or "B2" would delete the wrong version.
  for (std::string_view missing : {"B", "B ", " b ", "", "b2", "nope"}) {
    auto result = remove(missing);
    ASSERT_FALSE(result.ok()) << missing;
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found) << missing;
    EXPECT_EQ(result.error().message, "version_not_found") << missing;
  }
  // Comparing the bytes also catches a failed lookup that rewrites the document with the same
  // versions in it.
  EXPECT_EQ(slurp(doc_path()), before);
  EXPECT_TRUE(events_->all().empty());

  ASSERT_TRUE(remove(" B ").ok());
  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"B2", "A"}));
}

// The document is written raw because the setup's own save would refuse it too. The refusal comes
// late, after the version was found, so this shows that files, index and events do not run ahead
// of a save that fails.
TEST_F(DeleteVersion, ARefusedSaveChangesNothing) {
  // A names a parent that does not exist: the save refuses the document.
  LocalHistoryVersion b = full_version("B", 2000, "second");
  write_raw(doc_of({with_parents(b, {"A"}), with_parents(bare_version("A", 1000), {"ghost"})}));
  const std::string before = slurp(doc_path());
  HistoryIndex index = history_index_default(1);
  // The deletion takes this item out of the index as part of its work, so it is here to prove that
  // a refused save ends with it still listed.
  index.recent.push_back(RecentFileItem{.id = "B", .drive_id = drive_, .file_name = file_, .reason = "saved"});
  ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());

  auto result = remove("B");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(slurp(doc_path()), before);
  // The snapshot has to outlive the failure: the document on disk still refers to it.
  EXPECT_EQ(slurp(in_root(primary(), b.snapshot_rel)), "second");
  EXPECT_EQ(history_index_load(data_.path())->recent.size(), 1u);
  EXPECT_TRUE(events_->all().empty());
}

// Index items have to match both the version id and the file; activity entries go by kind as well,
// so the record of a restore stays even though it names B.
TEST_F(DeleteVersion, TheVersionsRecentItemsAndActivityEntriesGo) {
  save(doc_of({with_parents(bare_version("B", 2000), {"A"}), bare_version("A", 1000)}));
  HistoryIndex index = history_index_default(1);
  // B is listed twice for this file, and both items have to go. The B of "other.md" is a different
  // file's version with the same id and has to stay.
  for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{
           {"B", file_}, {"A", file_}, {"B", "other.md"}, {"B", file_}}) {
    index.recent.push_back(RecentFileItem{.id = id, .drive_id = drive_, .file_name = file, .reason = "saved"});
  }
  ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"history.auto_saved", "B"}, {"history.auto_saved", "A"}, {"history.restored", "B"}}) {
    ASSERT_TRUE(
        activity_log_append(data_.path(), kind, {{"historyEventId", id}, {"driveId", drive_}, {"fileName", file_}})
            .ok());
  }

  ASSERT_TRUE(remove("B").ok());

  auto after = history_index_load(data_.path());
  ASSERT_TRUE(after.ok());
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& item : after->recent) left.emplace_back(item.id, item.file_name);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{{"A", file_}, {"B", "other.md"}}));
  auto log = activity_log_list(data_.path(), 100);
  ASSERT_TRUE(log.ok());
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& item : *log) entries.emplace_back(item.kind, item.meta.at("historyEventId"));
  // Sorted so that the test does not depend on the order in which the log lists its entries.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"history.auto_saved", "A"},
                                                                       {"history.restored", "B"}}));
}

// What the history index lists for a file at the moment each of its documents is saved.
class IndexAtSaveHooks final : public testing::RecordingArchiveHooks {
 public:
  // The root is needed because the hook reads the index file from disk itself, at the moment of
  // the save, instead of asking the state.
  IndexAtSaveHooks(fs::path root, std::string file) : root_(std::move(root)), file_(std::move(file)) {}
  void sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                        const HistoryDocumentChanges& changed) override {
    std::vector<std::string> ids;
    // An index that cannot be read leaves the list empty. The expected result names "A", so such a
    // failure cannot pass unnoticed.
    if (auto index = history_index_load(root_); index.ok()) {
      for (const RecentFileItem& item : index->recent) {
        if (item.file_name == file_) ids.push_back(item.id);
      }
    }
    // Adds a list even when it is empty, so the number of lists is also the number of saves seen.
    listed_at_save.push_back(std::move(ids));
    // Still runs the base class, so the recording it does is not lost through this override.
    RecordingArchiveHooks::sync_changes_after_history_write(state, doc, changed);
  }
  std::vector<std::vector<std::string>> listed_at_save;

 private:
  fs::path root_;
  std::string file_;
};

// A load that fills the document from the index (a capture's, or any reader's) writes
// back the versions the index lists and the document lacks: were the deleted version's
// recent item still listed once the document without it is on disk, such a load would
// put the version back, pointing at files already removed. So the item goes first.
TEST_F(DeleteVersion, TheIndexNoLongerListsTheVersionWhenTheDocumentWithoutItIsSaved) {
  auto hooks = std::make_shared<IndexAtSaveHooks>(data_.path(), file_);
  // Has to happen before the deletion, since the hook is reached through the services of the
  // state.
  state_->services->provide<TimelineArchiveHooks>(hooks);
  save(doc_of({with_parents(bare_version("B", 2000), {"A"}), bare_version("A", 1000)}));
  HistoryIndex index = history_index_default(1);
  for (const std::string id : {"B", "A"}) {
    index.recent.push_back(RecentFileItem{.id = id, .drive_id = drive_, .file_name = file_, .reason = "saved"});
  }
  ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());
  // Drops whatever the setup's save recorded, so that the list covers the deletion alone.
  hooks->listed_at_save.clear();

  ASSERT_TRUE(remove("B").ok());

  // One save, and at that moment the index listed A without B.
  EXPECT_EQ(hooks->listed_at_save, (std::vector<std::vector<std::string>>{{"A"}}));
  // Loads in the way that fills gaps from the index. Had B's item been left behind, this would
  // bring B back, and the reload after it shows whether it was also written to disk.
  auto doc = local_history_get(*state_, drive_, file_, {.backfill_from_index = true});
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(ids_of(*doc), (std::vector<std::string>{"A"}));
  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"A"}));
}

// Each deletion reads, changes and writes the same document. If two of them overlapped, the later
// write would bring back the version the earlier one removed.
TEST_F(DeleteVersion, ConcurrentDeletionsOfOneFileLoseNothing) {
  std::vector<LocalHistoryVersion> versions;
  // Builds the chain from v15 down to v0, newest first, each naming the next lower number as its
  // parent; v0 has none.
  for (int i = 15; i >= 0; --i) {
    versions.push_back(full_version("v" + std::to_string(i), 1000 + i, "content " + std::to_string(i)));
    if (i > 0) versions.back().parent_ids = {"v" + std::to_string(i - 1)};
  }
  save(doc_of(versions));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        // Gives each thread its own three ids: thread 0 takes v1 to v3, thread 3 takes v10 to v12.
        // Together they cover v1 to v12 without overlap, so a failure cannot come from two threads
        // asking for the same version.
        if (!remove("v" + std::to_string(1 + t * 3 + k)).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  const LocalHistory after = reload();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"v15", "v14", "v13", "v0"}));
  // Whatever the order of the twelve deletions, v13 is handed down from parent to parent until v0
  // is the one left.
  EXPECT_EQ(version_in(after, "v13").parent_ids, (std::vector<std::string>{"v0"}));
  for (int i = 1; i <= 12; ++i) {
    EXPECT_FALSE(fs::exists(in_root(primary(), version_snapshot_rel_path(drive_, file_, "v" + std::to_string(i)))));
  }
  // One event for each successful deletion, none merged or lost.
  EXPECT_EQ(events_->all().size(), 12u);
}

// The events are optional: a state without a sink must not turn a finished deletion into an error
// or a crash.
TEST_F(DeleteVersion, WithoutAnEventSinkTheDeletionStillSucceeds) {
  state_->services->events = nullptr;
  save(doc_of({bare_version("B", 2000), bare_version("A", 1000)}));

  ASSERT_TRUE(remove("B").ok());

  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(events_->all().empty());
}

// The check can veto the deletion once the version has been found but before anything is changed,
// and its error reaches the caller with its message intact.
TEST_F(DeleteVersion, ACheckThatRefusesLeavesEverythingAsItWas) {
  LocalHistoryVersion a = full_version("A", 1000, "first");
  LocalHistoryVersion b = full_version("B", 2000, "second");
  save(doc_of({with_parents(b, {"A"}), a}));
  const std::string before = slurp(doc_path());
  std::vector<std::string> checked;
  VersionDeleteOptions options;
  options.check = [&](const LocalHistoryVersion& v) -> IoStatus {
    checked.push_back(v.id);
    return failure(IoError::with_message(IoErrorKind::invalid_input, "refused_by_check"));
  };

  auto result = history_delete_version_core(*state_, drive_, file_, "B", options);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "refused_by_check");
  // Shows that the check was handed the version being deleted, and that it ran once.
  EXPECT_EQ(checked, (std::vector<std::string>{"B"}));
  EXPECT_EQ(slurp(doc_path()), before);
  EXPECT_EQ(slurp(in_root(primary(), b.snapshot_rel)), "second");
  EXPECT_TRUE(events_->all().empty());
}

// The check and the removal are one hold of the stripe: a writer that asks for the
// stripe while the check runs gets it only once the version is gone.
TEST_F(DeleteVersion, TheCheckRunsUnderTheStripeOfTheRemoval) {
  save(doc_of({with_parents(bare_version("B", 2000), {"A"}), bare_version("A", 1000)}));
  std::vector<std::string> seen_by_next_writer;
  // Declared outside the check because it can be joined only after the deletion returns. A join
  // inside the check would wait for a thread that itself waits for the stripe the deletion holds.
  std::thread next_writer;
  VersionDeleteOptions options;
  options.check = [&](const LocalHistoryVersion&) -> IoStatus {
    next_writer = std::thread([&] {
      HistoryFileLock stripe = history_file_lock(data_.path(), drive_, file_);
      ASSERT_TRUE(stripe);
      // Read while holding the stripe, so this is the state the next writer would build on.
      seen_by_next_writer = ids_of(reload());
    });
    return {};
  };

  ASSERT_TRUE(history_delete_version_core(*state_, drive_, file_, "B", options).ok());
  // The join comes before the list is read: it makes sure the other thread has finished writing
  // it.
  next_writer.join();

  // If the stripe were released between the check and the removal, the writer could still see B
  // here.
  EXPECT_EQ(seen_by_next_writer, (std::vector<std::string>{"A"}));
}

// For callers that already hold the index lock. Taking it again inside would make the deletion
// wait for its own caller, so the test holds the lock and requires the deletion to finish anyway.
TEST_F(DeleteVersion, TheIndexLockedFormNeverTakesTheIndexLock) {
  save(doc_of({with_parents(bare_version("B", 2000), {"A"}), bare_version("A", 1000)}));
  HistoryIndex index = history_index_default(1);
  for (const std::string id : {"B", "A"}) {
    index.recent.push_back(RecentFileItem{.id = id, .drive_id = drive_, .file_name = file_, .reason = "saved"});
  }
  ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());

  // The order of these two locals matters when an assertion leaves the test early. They are
  // destroyed in reverse, so the lock goes first, and the future's destructor can then wait for
  // the task without blocking forever.
  std::future<IoStatus> deleted;  // ends after the lock below is released
  auto held = history_index_lock(data_.path());
  ASSERT_TRUE(held.ok());
  // Runs on a thread of its own so that the wait below can time out; a deferred task would not
  // start until its result was asked for.
  deleted = std::async(std::launch::async,
                       [&] { return history_delete_version_core_index_locked(*state_, drive_, file_, "B"); });
  // The limit turns a deadlock into a failed test instead of a run that never ends.
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the deletion waited for the index lock its caller holds";
  ASSERT_TRUE(deleted.get().ok());

  EXPECT_EQ(ids_of(reload()), (std::vector<std::string>{"A"}));
  auto after = history_index_load(data_.path());
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->recent.size(), 1u);
  EXPECT_EQ(after->recent[0].id, "A");
  EXPECT_EQ(events_->all(), (std::vector{kDeleteTimelineChanged}));
}

// The live guard slot is deleted through the same function under a fixed version id, but it is
// recorded in the history index, not in the file's document. These tests therefore set up an index
// and folders instead of versions.
class DeleteLiveGuardSlot : public DeleteVersion {
 protected:
  // Creates three places: the live_guard folder in the history root, slot1 under the configured
  // staging root, and slot2 beside the staging root, where a deletion has no business.
  void SetUp() override {
    ASSERT_TRUE(app_preferences_update(data_.path(), [&](AppPreferences& p) {
                  p.live_guard.staging_root = staging().string();
                  return true;
                }).ok());
    put(primary() / "live_guard/current.bin", "slot content");
    put(staging() / "slot1/f", "staged");
    put(outside_.path() / "slot2/f", "not ours");
  }
  fs::path staging() const { return outside_.path() / "staging"; }
  // Writes a whole new index on each call, so a test can store one slot after another without
  // traces of the one before.
  void store_slot(const fs::path& slot_root) {
    HistoryIndex index = history_index_default(1);
    index.live_guard = LiveGuardSlot{};
    index.live_guard->drive_id = drive_;
    index.live_guard->file_name = file_;
    index.live_guard->slot_root_abs = slot_root.string();
    ASSERT_TRUE(history_index_json_write(data_.path(), index).ok());
  }
  testing::TempFolder outside_;
};

// The slot id is the same for every file, so the drive and the file name decide whose slot it is.
// Another drive, another name or a mere trailing space has to end in version_not_found with the
// index bytes and folders unchanged.
TEST_F(DeleteLiveGuardSlot, AnotherFilesSlotIsNotFound) {
  store_slot(staging() / "slot1");
  const std::string before = slurp(data_.path() / "History/history_index.json");
  for (const auto& [drive, file] : std::vector<std::pair<std::string, std::string>>{
           {drive_, "other.md"}, {"drive_2", file_}, {drive_, file_ + " "}}) {
    auto result = history_delete_version_core(*state_, drive, file, kLiveGuardSlotVersionId);
    ASSERT_FALSE(result.ok()) << file;
    EXPECT_EQ(result.error().message, "version_not_found") << file;
  }
  EXPECT_EQ(slurp(data_.path() / "History/history_index.json"), before);
  EXPECT_TRUE(fs::exists(primary() / "live_guard/current.bin"));
  EXPECT_TRUE(fs::exists(staging() / "slot1/f"));
  EXPECT_TRUE(events_->all().empty());
}

// No slot is stored here. The files on disk alone do not make a slot: without an index entry that
// names its owner, they stay.
TEST_F(DeleteLiveGuardSlot, WithoutAnIndexNothingIsRemoved) {
  auto result = remove(kLiveGuardSlotVersionId);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, IoErrorKind::not_found);
  EXPECT_TRUE(fs::exists(primary() / "live_guard/current.bin"));
  EXPECT_TRUE(fs::exists(staging() / "slot1/f"));
  EXPECT_TRUE(events_->all().empty());
}

// The slot's record goes together with the live_guard folder and the slot's own staging folder.
// The staging root above it stays.
TEST_F(DeleteLiveGuardSlot, TheFilesSlotGoesWithItsFolders) {
  store_slot(staging() / "slot1");

  ASSERT_TRUE(remove(kLiveGuardSlotVersionId).ok());

  EXPECT_FALSE(history_index_load(data_.path())->live_guard.has_value());
  EXPECT_FALSE(fs::exists(primary() / "live_guard"));
  EXPECT_FALSE(fs::exists(staging() / "slot1"));
  EXPECT_TRUE(fs::exists(staging()));
  EXPECT_EQ(events_->all(), (std::vector{kDeleteTimelineChanged}));
}

// The slot's folder is a path read from the index, so it may point anywhere. The deletion still
// succeeds and clears the record, but folders outside the staging root and live_guard are left
// alone.
TEST_F(DeleteLiveGuardSlot, ASlotFolderOutsideItsRootsStays) {
  // The link's path lies under live_guard while its target does not. SetUp has already created the
  // live_guard folder the link is placed in.
  fs::create_directory_symlink(outside_.path() / "slot2", primary() / "live_guard/linked");
  put(primary() / "elsewhere/f", "history root, not live_guard");
  // The cases are a folder outside both roots, a link that leads out of live_guard, and a folder
  // in the history root but not under live_guard.
  const fs::path slots[] = {outside_.path() / "slot2", primary() / "live_guard/linked", primary() / "elsewhere"};
  for (const fs::path& slot : slots) {
    store_slot(slot);
    ASSERT_TRUE(remove(kLiveGuardSlotVersionId).ok()) << slot;
    EXPECT_FALSE(history_index_load(data_.path())->live_guard.has_value()) << slot;
  }
  // Also covers the link: removing live_guard must not follow it and empty slot2.
  EXPECT_EQ(slurp(outside_.path() / "slot2/f"), "not ours");
  EXPECT_TRUE(fs::exists(primary() / "elsewhere/f"));
}

// The slot path changes the index itself, which makes it the likeliest place to ask for the lock a
// second time. As in the test for ordinary versions, the future is declared before the lock and
// the wait is limited.
TEST_F(DeleteLiveGuardSlot, TheIndexLockedFormRemovesTheSlotWhileTheCallerHoldsTheLock) {
  store_slot(staging() / "slot1");
  std::future<IoStatus> deleted;
  auto held = history_index_lock(data_.path());
  ASSERT_TRUE(held.ok());
  deleted = std::async(std::launch::async, [&] {
    return history_delete_version_core_index_locked(*state_, drive_, file_, kLiveGuardSlotVersionId);
  });
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(deleted.get().ok());

  EXPECT_FALSE(history_index_load(data_.path())->live_guard.has_value());
  EXPECT_FALSE(fs::exists(staging() / "slot1"));
}

}  // namespace
}  // namespace kelvo::history
