// Loading a file's history for use, on real files: merging, back-fill from the
// history index with its write-back, labels, the parent-graph refusal, the folding of
// near-duplicates a listing asks for and the parent repair of the returned view.
#include "history/documents/document_get.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/index/archive_catalog_file.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_paths.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_append.h"
#include "history/versions/version_delete.h"
#include "settings/app_preferences.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;

// Two versions made here with close times do not fold by themselves, since no content hash is set;
// a test that wants folding adds one.
LocalHistoryVersion get_test_version(const std::string& id, uint64_t ms, const std::string& reason = "saved") {
  LocalHistoryVersion v;
  v.id = id;
  v.timestamp_ms = ms;
  v.reason = reason;
  v.size_bytes = 10;
  return v;
}

// Keeps the document's own order, so comparing the result checks the sort as well as which
// versions are there.
std::vector<std::string> get_test_ids(const LocalHistory& doc) {
  std::vector<std::string> ids;
  for (const auto& v : doc.versions) ids.push_back(v.id);
  return ids;
}

// Each test gets its own data folder, seeds it with put_primary and put_index, then loads through
// get. The files are written before the load under test, so a test can start from states that a
// normal save would not leave.
class DocumentGet : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_app_state(data_.path()); }
  // The result is dereferenced unchecked, so drive_ and file_ must give a relative path that
  // resolves under the history root.
  fs::path primary_path() const {
    return *history_rel_to_abs(history_root(data_.path()), local_history_rel_path(drive_, file_));
  }
  // Writes the JSON straight to disk and bypasses the save path, so neither retention nor the
  // history index reacts to the seeding.
  void put_primary(const LocalHistory& doc) { put(primary_path(), kit::to_json_pretty(doc)); }
  // The versions are stored in the order given. Tests may pass them oldest first, because the
  // loaded view comes back newest first.
  LocalHistory doc_with(std::vector<LocalHistoryVersion> versions) const {
    LocalHistory doc = new_local_history(drive_, file_);
    doc.versions = std::move(versions);
    return doc;
  }
  // Replaces the whole index with these items; a second call would not add to the first.
  void put_index(std::vector<RecentFileItem> items) {
    HistoryIndex index;
    index.recent = std::move(items);
    put(history_root(data_.path()) / "history_index.json", kit::to_json_pretty(index));
  }
  // The item belongs to the fixture's drive and file. A test that needs an item of another file
  // changes file_name afterwards.
  RecentFileItem item(const std::string& id, uint64_t ms, const std::string& reason) const {
    RecentFileItem it;
    it.id = id;
    it.drive_id = drive_;
    it.file_name = file_;
    it.reason = reason;
    it.timestamp_ms = ms;
    return it;
  }
  // With no arguments this is the plain view: nothing is taken from the index and nothing is
  // folded. Pool references stay unresolved in both modes.
  IoResult<LocalHistory> get(bool backfill = false, bool fold = false) {
    return local_history_get(*state_, drive_, file_,
                             {.backfill_from_index = backfill, .resolve_pool_refs = false, .fold_near_duplicates = fold});
  }

  // Declared before state_, because members are destroyed in reverse order: the state goes first,
  // while its folder still exists.
  testing::TempFolder data_;
  std::shared_ptr<AppState> state_;
  const std::string drive_ = "drive_webdav_studio";
  const std::string file_ = "poster/cover.psd";
};

TEST_F(DocumentGet, AFileWithoutHistoryGivesAFreshDocumentAndWritesNothing) {
  // Back-fill is asked for although there is no index either, so a missing index must count as
  // nothing to add and not as an error.
  auto doc = get(true);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  EXPECT_EQ(doc->v, 1u);
  EXPECT_EQ(doc->drive_id, drive_);
  EXPECT_EQ(doc->file_name, file_);
  EXPECT_EQ(doc->active_branch_id.value_or(""), "main");
  ASSERT_EQ(doc->branches.size(), 1u);
  EXPECT_EQ(doc->branches[0].branch_id, "main");
  EXPECT_TRUE(doc->versions.empty());
  // Looks at the folder and not just the document, so a load that merely created the directory
  // would fail too.
  EXPECT_FALSE(fs::exists(primary_path().parent_path()));
}

// The folding of near-duplicates as the listings ask for it, versions given oldest
// first: only a version of the same content within the window folds.
// A load that back-fills a version the index alone listed, when another writer added
// that version and then deleted it before the load saved: the load reads the document
// again under the stripe and does not put the deleted version back.
TEST_F(DocumentGet, ABackFilledVersionDeletedBeforeTheWriteBackIsNotPutBack) {
  put_primary(doc_with({get_test_version("v1", 100)}));
  // v2 is in the index but not in the document, which gives the load something to write back and
  // so makes it reach the hook.
  put_index({item("v2", 200, "saved"), item("v1", 100, "saved")});
  bool ran = false;
  set_history_get_write_back_hook_for_testing([&] {
    // Keeps the append and delete to a single run, should the hook be called again.
    if (ran) return;
    ran = true;
    EXPECT_TRUE(local_history_append_version(*state_, drive_, file_, "v2", 200, "saved", "", std::nullopt).ok());
    EXPECT_TRUE(history_delete_version_core(*state_, drive_, file_, "v2").ok());
  });
  auto got = get(true);
  // Cleared before the first ASSERT, which may leave the test early. The hook outlives the test
  // body and holds references to its locals, so a later load would call it with dangling ones.
  set_history_get_write_back_hook_for_testing({});
  // Without this the test would pass even if the load had never reached its write-back.
  ASSERT_TRUE(ran);
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The stored document is what counts here; of the load's own result the test asks just that it
  // succeeded.
  auto stored = local_history_load(data_.path(), drive_, file_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(get_test_ids(*stored), std::vector<std::string>{"v1"}) << "the deleted version came back";
}

TEST_F(DocumentGet, FoldsOnlyVersionsThatAddNothing) {
  struct Case {
    const char* name;
    std::vector<LocalHistoryVersion> versions;
    std::vector<std::string> want;  // newest first
  };
  // By default a version is a plain save of 10 bytes, so each case spells out just what sets its
  // versions apart.
  auto v = [](const char* id, uint64_t ms, std::optional<std::string> hash, const char* reason = "saved",
              uint64_t size = 10) {
    auto x = get_test_version(id, ms, reason);
    x.content_hash = std::move(hash);
    x.size_bytes = size;
    return x;
  };
  // The hash is fixed to h1, so the pin alone decides the outcome against another h1 version.
  auto pinned = [&](const char* id, uint64_t ms) {
    auto x = v(id, ms, "h1");
    x.pinned = true;
    return x;
  };
  auto milestone = [&](const char* id, uint64_t ms) {
    auto x = v(id, ms, "h1");
    x.is_milestone = true;
    return x;
  };
  // The cases bracket the windows without fixing their exact length: saves of equal content fold
  // at 1.5 s but not at 3 s, auto saves at 30 s but not at 50 s. A save and an auto save 3 s apart
  // stay, so a mixed pair does not get the long window. The newer of a pair survives unless just
  // the older is protected by a pin, a milestone or its reason; when both are protected, both
  // stay.
  const std::vector<Case> cases = {
      {"the same content 1.5 s apart: the newer stays", {v("a", 10000, "h1"), v("b", 11500, "h1")}, {"b"}},
      {"different content 1.5 s apart: both stay", {v("a", 10000, "h1"), v("b", 11500, "h2")}, {"b", "a"}},
      {"three contents within one second: all stay",
       {v("a", 10000, "h1"), v("b", 10300, "h2"), v("c", 10600, "h3")},
       {"c", "b", "a"}},
      {"no content hash 1.5 s apart: both stay", {v("a", 10000, std::nullopt), v("b", 11500, std::nullopt)},
       {"b", "a"}},
      {"a blank hash: both stay", {v("a", 10000, " "), v("b", 11500, " ")}, {"b", "a"}},
      {"the same content, only the older pinned: the older stays", {pinned("a", 10000), v("b", 11500, "h1")}, {"a"}},
      {"the same content, both pinned: both stay", {pinned("a", 10000), pinned("b", 11500)}, {"b", "a"}},
      {"the same content, a milestone stays", {milestone("a", 10000), v("b", 11000, "h1")}, {"a"}},
      {"the same content, two manual checkpoints: both stay",
       {v("a", 10000, "h1", "manual_backup"), v("b", 10500, "h1", "manual_backup")},
       {"b", "a"}},
      {"the same content, a restore's backup and a save: the backup stays",
       {v("a", 10000, "h1", "risk_checkpoint"), v("b", 10500, "h1")},
       {"a"}},
      {"the same content 3 s apart: both stay", {v("a", 10000, "h1"), v("b", 13000, "h1")}, {"b", "a"}},
      {"auto saves 30 s apart, the same hash", {v("a", 10000, "h1", "auto_saved"), v("b", 40000, "h1", "auto_saved")},
       {"b"}},
      {"auto saves 50 s apart", {v("a", 10000, "h1", "auto_saved"), v("b", 60000, "h1", "auto_saved")}, {"b", "a"}},
      {"auto saves with different hashes", {v("a", 10000, "h1", "auto_saved"), v("b", 40000, "h2", "auto_saved")},
       {"b", "a"}},
      {"auto saves, a missing hash and equal sizes: both stay",
       {v("a", 10000, std::nullopt, "auto_saved", 7), v("b", 40000, "h2", "auto_saved", 7)},
       {"b", "a"}},
      {"an auto save and a save 3 s apart", {v("a", 10000, "h1", "saved"), v("b", 13000, "h1", "auto_saved")},
       {"b", "a"}},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same file under one app state, so each load must notice the new
    // content and not answer from the case before.
    put_primary(doc_with(c.versions));
    auto folded = get(false, true);
    ASSERT_TRUE(folded.ok()) << c.name;
    EXPECT_EQ(get_test_ids(*folded), c.want) << c.name;
    // Loaded after the folded view on purpose: folding must not leak into what a later plain load
    // returns.
    auto every = get();
    ASSERT_TRUE(every.ok()) << c.name;
    EXPECT_EQ(every->versions.size(), c.versions.size()) << c.name << ": the view for lookups folds nothing";
  }
}

TEST_F(DocumentGet, AParentFoldedAwayIsRemovedFromTheFoldedViewOnly) {
  // a and b share a hash and lie 1 s apart, so a folds into b. c is 79 s after b and has no hash,
  // so it stays.
  auto older = get_test_version("a", 10000);
  older.content_hash = "h1";
  auto newer = get_test_version("b", 11000);
  newer.content_hash = "h1";
  auto child = get_test_version("c", 90000);
  child.parent_ids = {"a", "b"};
  put_primary(doc_with({older, newer, child}));
  auto folded = get(false, true);
  ASSERT_TRUE(folded.ok());
  ASSERT_EQ(get_test_ids(*folded), (std::vector<std::string>{"c", "b"}));
  // Index 0 is c, the newest. Its link to a is removed and the one to b kept, so the folded view
  // names no parent it does not contain.
  EXPECT_EQ(folded->versions[0].parent_ids, std::vector<std::string>{"b"});
  auto every = get();
  ASSERT_TRUE(every.ok());
  ASSERT_EQ(get_test_ids(*every), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(every->versions[0].parent_ids, (std::vector<std::string>{"a", "b"}));
  // The stored document keeps both: the folding never reaches the file.
  auto stored = local_history_read_abs(primary_path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->versions.size(), 3u);
}

TEST_F(DocumentGet, ASelfParentFailsNamingTheDriveAndFile) {
  auto v = get_test_version("ev_1", 10000);
  // The smallest possible cycle. It is put on disk directly, so the load is what has to detect it.
  v.parent_ids = {"ev_1"};
  put_primary(doc_with({v}));
  auto doc = get();
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().kind, IoErrorKind::invalid_data);
  const std::string& message = doc.error().message;
  // rfind from position 0 can match at the start alone, so this is a prefix test. The wording
  // between prefix and tail is left open.
  EXPECT_EQ(message.rfind("local history parent graph: ", 0), 0u) << message;
  const std::string tail = " (" + drive_ + "/" + file_ + ")";
  // Must be an ASSERT: for a shorter message the subtraction below would wrap around and substr
  // would throw.
  ASSERT_GE(message.size(), tail.size());
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
}

TEST_F(DocumentGet, SummariesThatAreReasonCodesOrBlankAreDropped) {
  auto coded = get_test_version("a", 10000);
  // The padding matters: the summary has to be trimmed before it is compared with the reason
  // codes, or this one would pass as written text.
  coded.summary = "  auto_saved ";
  auto written = get_test_version("b", 90000);
  written.summary = "  새 표지 시안  ";
  put_primary(doc_with({coded, written}));
  auto doc = get();
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 2u);
  // The later version, b, comes first. Its text survives with the outer spaces gone and the inner
  // ones kept.
  EXPECT_EQ(doc->versions[0].summary.value_or("<none>"), "새 표지 시안");
  EXPECT_FALSE(doc->versions[1].summary.has_value());
}

TEST_F(DocumentGet, BackFillsIndexItemsAndWritesOnlyThemBack) {
  put_primary(doc_with({get_test_version("ev_stored", 10000)}));
  auto backup = item("ev_backup", 50000, "manual_backup");
  // Put into the index twice below; the same id must still give a single version.
  auto twice = item("ev_saved", 90000, "saved");
  auto other_file = item("ev_other", 70000, "saved");
  // Its time lies between the two wanted items, so if the filter by file failed it would show up
  // in the middle of the list.
  other_file.file_name = "poster/other.psd";
  put_index({backup, twice, twice, other_file});

  auto doc = get(true);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  ASSERT_EQ(get_test_ids(*doc), (std::vector<std::string>{"ev_saved", "ev_backup", "ev_stored"}));
  // Index 1 is ev_backup. Its reason, manual_backup, is what makes the rebuilt version a milestone
  // of kind snapshot; the snapshot path stays empty because the item names none.
  const LocalHistoryVersion& filled = doc->versions[1];
  EXPECT_TRUE(filled.is_milestone);
  EXPECT_EQ(filled.commit_kind.value_or(""), "snapshot");
  EXPECT_EQ(filled.snapshot_rel, "");
  EXPECT_EQ(filled.branch_id.value_or(""), "main");
  EXPECT_FALSE(filled.reason_label.empty());

  auto stored = local_history_read_abs(primary_path());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(get_test_ids(*stored), (std::vector<std::string>{"ev_saved", "ev_backup", "ev_stored"}));

  // A second load finds them in the document and writes nothing.
  const auto written = fs::last_write_time(primary_path());
  // Bytes and write time are both compared, since rewriting identical content would leave the
  // bytes equal and change just the time.
  const std::string bytes = slurp(primary_path());
  ASSERT_TRUE(get(true).ok());
  EXPECT_EQ(slurp(primary_path()), bytes);
  EXPECT_EQ(fs::last_write_time(primary_path()), written);
}

// A back-fill that retention makes room for can still drop a stored version: one of a
// tier that holds more than it keeps (its versions aged into it since the last save).
// The dropped version leaves the history index with the document, so the recent files
// never name a version that is gone.
TEST_F(DocumentGet, AVersionTheWriteBackDropsLeavesTheHistoryIndex) {
  ASSERT_TRUE(app_preferences_update(data_.path(), [](AppPreferences& p) {
                p.adaptive_snapshot.tiered_gc_enabled = true;
                p.adaptive_snapshot.tier2_max_versions = 2;
                return true;
              }).ok());
  // The tiers go by age, so the times are taken from the real clock; small fixed numbers like
  // those in the other tests would all be decades old.
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  constexpr uint64_t kHour = 3600000;
  // Three versions share a tier that keeps two, so the write-back drops the oldest of them, ev_3h.
  // ev_old, at 72 hours, survives although it is older, because it does not count against that
  // tier.
  put_primary(doc_with({get_test_version("ev_1h", now - kHour), get_test_version("ev_2h", now - 2 * kHour),
                        get_test_version("ev_3h", now - 3 * kHour)}));
  // ev_old is missing from the document and so triggers the write-back. ev_3h has to be listed at
  // the start, or its absence at the end would prove nothing.
  put_index({item("ev_1h", now - kHour, "saved"), item("ev_2h", now - 2 * kHour, "saved"),
             item("ev_3h", now - 3 * kHour, "saved"), item("ev_old", now - 72 * kHour, "saved")});

  auto doc = get(true);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  auto stored = local_history_read_abs(primary_path());
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(get_test_ids(*stored), (std::vector<std::string>{"ev_1h", "ev_2h", "ev_old"}));
  // Read again from disk after the load, to see what the write-back left there.
  auto index = history_index_load(data_.path());
  ASSERT_TRUE(index.ok());
  std::vector<std::string> listed;
  for (const RecentFileItem& it : index->recent) listed.push_back(it.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"ev_1h", "ev_2h", "ev_old"})) << "the index names a dropped version";
}

TEST_F(DocumentGet, WithoutAStoredDocumentBackFilledVersionsLiveOnlyInTheResult) {
  put_index({item("ev_only_indexed", 50000, "saved")});
  auto doc = get(true);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(get_test_ids(*doc), std::vector<std::string>{"ev_only_indexed"});
  // Back-fill adds to a stored document but does not create one, so indexed versions alone leave
  // no file behind.
  EXPECT_FALSE(fs::exists(primary_path()));
}

// An unreadable stored document is never written over: its bytes are kept aside, and
// the load works on the document rebuilt in its place.
TEST_F(DocumentGet, AnUnreadableStoredDocumentIsKeptAsideBeforeItsRebuild) {
  put(primary_path(), "{ not json");
  put_index({item("ev_indexed", 50000, "saved")});
  auto doc = get(true);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(get_test_ids(*doc), std::vector<std::string>{"ev_indexed"});
  // Exactly one copy with the original bytes: the damaged content was neither lost nor set aside
  // twice.
  EXPECT_EQ(testing::set_aside_contents(primary_path()), std::vector<std::string>{"{ not json"});
  // In contrast to a file that never had a document, a readable one now stands at the primary
  // path.
  EXPECT_TRUE(local_history_load(data_.path(), drive_, file_).ok());
}

TEST_F(DocumentGet, AnIndexItemAlreadyListedAsACatalogueStubIsNotBackFilled) {
  ArchiveActivityCatalog catalog;
  // The same id and time as the index item below, so the load meets one version in two sources.
  catalog.file_versions[archive_catalog_file_key(drive_, file_)] = {{"ev_cataloged", 50000, false}};
  ASSERT_TRUE(save_archive_catalog_file(data_.path(), archive_catalog_part_rel(drive_, file_),
                                        std::make_shared<const ArchiveActivityCatalog>(catalog)).ok());
  put_primary(doc_with({get_test_version("ev_stored", 10000)}));
  put_index({item("ev_cataloged", 50000, "saved")});

  auto doc = get(true);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(get_test_ids(*doc), (std::vector<std::string>{"ev_cataloged", "ev_stored"}));
  // The version is listed once and still carries the catalogue's source, which shows that the
  // index item did not replace it.
  EXPECT_EQ(doc->versions[0].source.value_or(""), "catalog_stub");
}

// What a load writes back is what it derived: versions it merged in from a pool's copy
// stay in that copy and never reach the primary document.
TEST_F(DocumentGet, TheWriteBackAddsOnlyWhatTheLoadDerived) {
  testing::TempFolder pool;
  // Registers the second folder as a pool; without this the load would not look for a copy there.
  testing::save_one_secondary_pool(data_.path(), pool.path());
  put_primary(doc_with({get_test_version("ev_primary", 10000)}));
  // The copy has the same relative path as the primary document, but directly under the pool's
  // folder.
  put(*history_rel_to_abs(pool.path(), local_history_rel_path(drive_, file_)),
      kit::to_json_pretty(doc_with({get_test_version("ev_in_pool", 30000)})));
  put_index({item("ev_indexed", 50000, "saved")});

  auto doc = get(true);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // One version from each source, at 50, 30 and 10 s, so the order also shows that the merge sorts
  // across them.
  EXPECT_EQ(get_test_ids(*doc), (std::vector<std::string>{"ev_indexed", "ev_in_pool", "ev_primary"}));
  auto stored = local_history_read_abs(primary_path());
  ASSERT_TRUE(stored.ok());
  // ev_in_pool was in the result but not here. Writing the merged view back whole would have
  // copied it into the primary.
  EXPECT_EQ(get_test_ids(*stored), (std::vector<std::string>{"ev_indexed", "ev_primary"}));
}

// An annotation goes to the copy that holds the version: the pool's copy changes, the
// primary document and its files stay as they were, and the next load shows the note.
TEST_F(DocumentGet, AnAnnotationIsWrittenToThePoolCopyThatHoldsTheVersion) {
  testing::TempFolder pool;
  const HistoryStoragePoolsConfig config = testing::save_one_secondary_pool(data_.path(), pool.path());
  auto in_primary = get_test_version("ev_primary", 10000);
  in_primary.snapshot_rel = local_history_dir_rel_path(drive_, file_) + "/ev_primary.bin";
  const fs::path primary_snapshot = *history_rel_to_abs(history_root(data_.path()), in_primary.snapshot_rel);
  // A real snapshot file, so the test can notice if saving the pool's copy removed files of a
  // version that copy does not list.
  put(primary_snapshot, "primary bytes");
  put_primary(doc_with({in_primary}));
  const fs::path pool_doc = *history_rel_to_abs(pool.path(), local_history_rel_path(drive_, file_));
  auto in_pool = get_test_version("ev_in_pool", 30000);
  in_pool.storage_pool_id = "pool_b";
  put(pool_doc, kit::to_json_pretty(doc_with({in_pool})));
  // Taken before the annotation, to compare the primary document byte for byte afterwards.
  const std::string primary_bytes = slurp(primary_path());

  auto located = local_history_read_located(*state_, drive_, file_, "ev_in_pool");
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, pool_doc);
  // The edit starts from this one copy and not from the merged view; persisting the merged view
  // here would put ev_primary into the pool's document.
  auto copy = local_history_read_abs(*located);
  ASSERT_TRUE(copy.ok());
  copy->versions[0].note = "클라이언트 확인본";
  ASSERT_TRUE(local_history_persist_to_abs(*state_, *located, *copy, config).ok());

  EXPECT_EQ(slurp(primary_path()), primary_bytes);
  EXPECT_TRUE(fs::exists(primary_snapshot));
  // A plain load merges both copies again, so the note has to arrive from the pool's document.
  auto doc = get();
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(get_test_ids(*doc), (std::vector<std::string>{"ev_in_pool", "ev_primary"}));
  EXPECT_EQ(doc->versions[0].note, "클라이언트 확인본");
}

}  // namespace
}  // namespace kelvo::history
