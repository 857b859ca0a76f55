// Merging the copies of a file's history document found under the history root, the
// storage pools and the recovery folders, and locating the copy that holds a version:
// real documents on disk, a real pools configuration.
#include "history/documents/document_merge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

LocalHistoryVersion merge_version(std::string id, uint64_t ts) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  v.reason_label = "저장";
  v.size_bytes = 10;
  v.snapshot_rel = "History/local/d/f/" + v.id + ".bin";
  return v;
}

std::vector<std::string> ids_of(const LocalHistory& doc) {
  std::vector<std::string> ids;
  for (const auto& v : doc.versions) ids.push_back(v.id);
  return ids;
}

class DocumentMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_relocated_history_root(std::nullopt);
    state_.root = data_.path();
  }
  void TearDown() override { set_relocated_history_root(std::nullopt); }

  // Makes `pool_.path()` the secondary pool "pool_a".
  void configure_pool() {
    testing::save_one_secondary_pool(data_.path(), pool_.path(), "pool_a", 0);
  }
  static fs::path doc_path_under(const fs::path& local, const std::string& drive, const std::string& segment) {
    return local / drive_path_segment(drive) / segment / "history.json";
  }
  fs::path primary_path(const std::string& drive, const std::string& file) const {
    return *history_rel_to_abs(history_root(data_.path()), local_history_rel_path(drive, file));
  }
  fs::path legacy_path(const std::string& drive, const std::string& file) const {
    return *history_rel_to_abs(history_root(data_.path()), local_history_legacy_rel_path(drive, file));
  }
  fs::path pool_path(const std::string& drive, const std::string& file) const {
    return doc_path_under(pool_.path() / "local", drive, sanitize_file_path_segment(file));
  }
  static void write_doc(const fs::path& path, const LocalHistory& doc) { testing::put(path, kit::to_json_pretty(doc)); }

  testing::TempFolder data_;
  testing::TempFolder pool_;
  AppState state_;
};

const std::string kDrive = "drive_local_1";

// The primary copy holds A and B; the pool copy holds a richer B (thumbnail and cloud
// version id: 12 points more) and C. B comes from the pool, pinned when either was.
TEST_F(DocumentMergeTest, ARicherCopyOfAVersionReplacesItAndNewVersionsAreAppended) {
  configure_pool();
  const std::string file = "drawing.psd";
  struct Case {
    const char* label;
    bool primary_pinned, pool_pinned;
  };
  const Case cases[] = {{"pinned in the primary", true, false},
                        {"pinned in the pool", false, true},
                        {"pinned in neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalHistory primary = new_local_history(kDrive, file);
    primary.active_branch_id.reset();
    primary.thumb_frame_w = 320;
    primary.branches = {{"main", "main", {}, {}, {}, {}}};
    primary.versions = {merge_version("A", 1), merge_version("B", 2)};
    primary.versions[1].pinned = c.primary_pinned;
    primary.versions[1].note = "from primary";
    LocalHistory pooled = new_local_history(kDrive, file);
    pooled.active_branch_id = "take/1";
    pooled.thumb_frame_w = 99;
    pooled.branches = {{"main", "main", {}, {}, std::string("other title"), {}}, {"take/1", "take", {}, {}, {}, {}}};
    LocalHistoryVersion richer_b = merge_version("B", 2);
    richer_b.thumb_rel = "History/local/d/f/B.thumb.png";
    richer_b.cloud_version_id = "cv_b";
    richer_b.storage_pool_id = "pool_a";
    richer_b.pinned = c.pool_pinned;
    richer_b.note = "from pool";
    pooled.versions = {richer_b, merge_version("C", 3)};
    write_doc(primary_path(kDrive, file), primary);
    write_doc(pool_path(kDrive, file), pooled);

    LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
    EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"A", "B", "C"}));
    const LocalHistoryVersion& b = merged.versions[1];
    EXPECT_EQ(b.thumb_rel, richer_b.thumb_rel);
    EXPECT_EQ(b.cloud_version_id, "cv_b");
    EXPECT_EQ(b.note, "from pool");  // replaced whole
    EXPECT_EQ(b.pinned, c.primary_pinned || c.pool_pinned);
    EXPECT_EQ(merged.thumb_frame_w, 320u);
    ASSERT_EQ(merged.branches.size(), 2u);
    EXPECT_FALSE(merged.branches[0].title.has_value());  // a known branch stays the base's
    EXPECT_EQ(merged.branches[1].branch_id, "take/1");
    EXPECT_EQ(merged.active_branch_id, "take/1");  // the base had none
  }
}

// A pool's copy lists the versions in the primary's order, shifted by those one has and
// the other lacks (a save put a new one first, the oldest went): each is found where it
// is, and where the primary holds an id twice, at its first place whatever the order.
TEST_F(DocumentMergeTest, ACopyShiftedAgainstThePrimaryMeetsEachVersionAtItsFirstPlace) {
  configure_pool();
  const std::string file = "poster.psd";
  const auto richer = [](std::string id, uint64_t ts) {
    LocalHistoryVersion v = merge_version(std::move(id), ts);
    v.thumb_rel = "History/local/d/f/" + v.id + ".thumb.png";
    v.note = "from pool";
    return v;
  };
  struct Case {
    const char* label;
    std::vector<LocalHistoryVersion> primary;
    std::vector<LocalHistoryVersion> pooled;
    std::vector<std::string> ids;
    std::vector<std::string> notes;
  };
  LocalHistoryVersion noted_a = merge_version("A", 1);
  noted_a.note = "second A";
  const Case cases[] = {
      {"shifted by one new version, the oldest gone from the primary",
       {merge_version("N", 5), merge_version("C", 3), merge_version("B", 2)},
       {merge_version("C", 3), richer("B", 2), merge_version("A", 1)},
       {"N", "C", "B", "A"},
       {"", "", "from pool", ""}},
      {"the primary holding one id twice, the pool's copy of it after another",
       {merge_version("A", 1), merge_version("B", 2), noted_a},
       {merge_version("B", 2), richer("A", 1)},
       {"A", "B", "A"},
       {"from pool", "", "second A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalHistory primary = new_local_history(kDrive, file);
    primary.versions = c.primary;
    LocalHistory pooled = new_local_history(kDrive, file);
    pooled.versions = c.pooled;
    write_doc(primary_path(kDrive, file), primary);
    write_doc(pool_path(kDrive, file), pooled);
    const LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
    EXPECT_EQ(ids_of(merged), c.ids);
    std::vector<std::string> notes;
    for (const auto& v : merged.versions) notes.push_back(v.note);
    EXPECT_EQ(notes, c.notes);
  }
}

// An incoming version that scores lower or the same only fills what the existing one
// lacks.
TEST_F(DocumentMergeTest, APoorerOrEqualCopyOfAVersionOnlyFillsBlanks) {
  configure_pool();
  const std::string file = "notes.txt";
  LocalHistoryVersion existing = merge_version("B", 2);
  existing.thumb_rel = "History/local/d/f/B.thumb.png";
  existing.note = "keep me";
  existing.reason = "";
  existing.reason_label = "";
  existing.size_bytes = 0;
  LocalHistoryVersion incoming = merge_version("B", 2);  // 8 + 2 + 1 against 8 + 4
  incoming.snapshot_rel = "History/local/d/f/other.bin";
  incoming.note = "not taken";
  incoming.tags = {"draft"};
  incoming.reason = "manual_backup";
  incoming.reason_label = "";
  incoming.source = "local";
  incoming.is_milestone = true;
  incoming.milestone_title = "v1";
  incoming.size_bytes = 77;
  LocalHistoryVersion equal_mine = merge_version("E", 3);
  LocalHistoryVersion equal_theirs = merge_version("E", 3);
  equal_theirs.snapshot_rel = "History/local/d/f/E-elsewhere.bin";
  equal_theirs.note = "fills the blank note";
  LocalHistory primary = new_local_history(kDrive, file);
  primary.versions = {existing, equal_mine};
  LocalHistory pooled = new_local_history(kDrive, file);
  pooled.versions = {incoming, equal_theirs};
  write_doc(primary_path(kDrive, file), primary);
  write_doc(pool_path(kDrive, file), pooled);

  LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
  ASSERT_EQ(merged.versions.size(), 2u);
  EXPECT_EQ(merged.versions[1].snapshot_rel, equal_mine.snapshot_rel);  // an equal score keeps the existing
  EXPECT_EQ(merged.versions[1].note, "fills the blank note");
  const LocalHistoryVersion& b = merged.versions[0];
  EXPECT_EQ(b.snapshot_rel, existing.snapshot_rel);  // not blank: stays
  EXPECT_EQ(b.thumb_rel, existing.thumb_rel);
  EXPECT_EQ(b.note, "keep me");
  EXPECT_EQ(b.tags, (std::vector<std::string>{"draft"}));
  EXPECT_EQ(b.reason, "manual_backup");
  EXPECT_EQ(b.reason_label, "");  // comes with the reason, even blank
  EXPECT_EQ(b.source, "local");
  EXPECT_EQ(b.size_bytes, 77u);
  EXPECT_TRUE(b.is_milestone);
  EXPECT_EQ(b.milestone_title, "v1");
}

// Pools holding the same text (byte for byte) are parsed once between them, and the
// merge is what it is when every copy is read on its own: the same documents written
// with trailing white space of their own, so that no two texts are equal, give the
// reference. The pool documents hold one id twice (the second richer, the first with
// a note), so that each repeated copy still counts: folded once more, it fills the note
// back in; so does a primary holding them. Through a read handle (local_history_get)
// the primary is parsed by the handle, and a pool holding its text is not parsed again.
TEST_F(DocumentMergeTest, CopiesOfOneTextAreParsedOnceAndMergeAsThoughEachWereRead) {
  const std::string file = "poster.psd";
  LocalHistory primary = new_local_history(kDrive, file);
  primary.versions = {merge_version("A", 1), merge_version("B", 2)};
  primary.versions[1].size_bytes = 0;
  LocalHistory twice = new_local_history(kDrive, file);
  LocalHistoryVersion noted_b = merge_version("B", 2);
  noted_b.note = "from the pool";
  LocalHistoryVersion richer_b = merge_version("B", 2);
  richer_b.thumb_rel = "History/local/d/f/B.thumb.png";
  twice.versions = {noted_b, richer_b, merge_version("C", 3)};
  LocalHistory other = new_local_history(kDrive, file);
  other.versions = {merge_version("D", 4), merge_version("A", 1)};
  other.versions[1].tags = {"kept"};
  const LocalHistory* const texts[] = {&primary, &twice, &other};

  struct Case {
    const char* what;
    std::vector<int> pools;  // the text each of the three pools holds (of `texts`)
    uint64_t parses;         // those of the merge of every copy, the primary included
    bool b_noted;            // whether B ends with the note (the text with it folded twice)
    int primary = 0;         // the primary's text (of `texts`)
  };
  const Case cases[] = {
      {"every pool the primary's text", {0, 0, 0}, 1, false},
      {"every pool one other text", {1, 1, 1}, 2, true},
      {"a repeated text around the primary's", {1, 0, 1}, 2, true},
      {"three texts", {2, 1, 0}, 3, false},
      {"a primary holding one id twice, every pool its text", {1, 1, 1}, 1, false, 1},
      {"a primary holding one id twice, one pool its text", {1, 2, 2}, 2, false, 1},
  };
  std::vector<fs::path> roots;
  HistoryStoragePoolsConfig config;
  for (int i = 0; i < 3; ++i) {
    roots.push_back(pool_.path() / ("pool_" + std::to_string(i)));
    config.secondary_pools.push_back({"pool_" + std::to_string(i), roots.back().string(), std::nullopt, i});
  }
  ASSERT_TRUE(save_history_storage_pools_config(data_.path(), config).ok());
  const auto write_all = [&](const Case& c, bool told_apart) {
    // Told apart: each file's text ends in white space of its own length.
    testing::put(primary_path(kDrive, file), kit::to_json_pretty(*texts[c.primary]));
    for (size_t i = 0; i < c.pools.size(); ++i) {
      const std::string tail = told_apart ? std::string(i + 1, '\n') : "";
      testing::put(doc_path_under(roots[i] / "local", kDrive, sanitize_file_path_segment(file)),
                   kit::to_json_pretty(*texts[c.pools[i]]) + tail);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_all(c, true);
    const LocalHistory reference = local_history_merge_copies(state_, kDrive, file);
    // A history holding one id twice is refused for use (its parent graph is broken):
    // only its merge is compared.
    const bool for_use = c.primary == 0;
    auto reference_view = local_history_get(state_, kDrive, file, {});
    ASSERT_EQ(reference_view.ok(), for_use);
    write_all(c, false);

    const uint64_t before = local_history_parses_on_this_thread();
    const LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
    EXPECT_EQ(local_history_parses_on_this_thread() - before, c.parses);
    EXPECT_EQ(merged, reference);
    ASSERT_GE(merged.versions.size(), 2u);
    if (for_use) {
      EXPECT_EQ(merged.versions[1].note, c.b_noted ? "from the pool" : "");
    }
    EXPECT_EQ(local_history_find_copies(state_, kDrive, file).size(), 4u);
    if (!for_use) continue;

    const uint64_t before_get = local_history_parses_on_this_thread();
    auto view = local_history_get(state_, kDrive, file, {});
    ASSERT_TRUE(view.ok());
    std::set<int> pool_texts(c.pools.begin(), c.pools.end());
    pool_texts.erase(c.primary);
    EXPECT_EQ(local_history_parses_on_this_thread() - before_get, 1 + pool_texts.size());
    EXPECT_EQ(*view, *reference_view);
  }
}

// "보고서.psd" and "다라마.psd" share the legacy segment "___.psd": a document there that
// names the other file is no copy of this one, and is located only as a last resort.
TEST_F(DocumentMergeTest, ADocumentOfAnotherFileIsIgnoredByMergingAndOnlyAFallbackForLocating) {
  const std::string file = "보고서.psd";
  const std::string other = "다라마.psd";
  ASSERT_EQ(legacy_path(kDrive, file), legacy_path(kDrive, other));
  LocalHistory foreign = new_local_history(kDrive, other);
  foreign.versions = {merge_version("V", 5)};
  write_doc(legacy_path(kDrive, other), foreign);

  LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
  EXPECT_TRUE(merged.versions.empty());
  EXPECT_EQ(merged.file_name, file);
  EXPECT_TRUE(local_history_find_copies(state_, kDrive, file).empty());
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "V"), legacy_path(kDrive, file));
  // Preferred to the file's own document that lacks the version.
  LocalHistory own_without = new_local_history(kDrive, file);
  own_without.versions = {merge_version("W", 4)};
  write_doc(primary_path(kDrive, file), own_without);
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "V"), legacy_path(kDrive, file));
  EXPECT_EQ(ids_of(local_history_merge_copies(state_, kDrive, file)), (std::vector<std::string>{"W"}));

  // A copy of the right file that holds the version wins, though it is found later.
  configure_pool();
  LocalHistory own = new_local_history(kDrive, file);
  own.versions = {merge_version("V", 5)};
  write_doc(pool_path(kDrive, file), own);
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "V"), pool_path(kDrive, file));
}

// For an ASCII name the current, unsuffixed and legacy paths are one path, which is also
// the history root's own local folder's: it is read once.
TEST_F(DocumentMergeTest, OnePathReachedSeveralWaysIsReadOnce) {
  const std::string file = "report.txt";
  ASSERT_EQ(primary_path(kDrive, file), legacy_path(kDrive, file));
  LocalHistory doc = new_local_history(kDrive, file);
  doc.versions = {merge_version("A", 1)};
  write_doc(primary_path(kDrive, file), doc);

  EXPECT_EQ(local_history_find_copies(state_, kDrive, file).size(), 1u);
  configure_pool();
  write_doc(pool_path(kDrive, file), doc);
  EXPECT_EQ(local_history_find_copies(state_, kDrive, file).size(), 2u);
  EXPECT_EQ(ids_of(local_history_merge_copies(state_, kDrive, file)), (std::vector<std::string>{"A"}));
}

// History only in a secondary pool, stored under the file's other spelling (slashes
// at the ends): merged with the requested ids. An unreadable primary is passed over.
TEST_F(DocumentMergeTest, HistoryOnlyInASecondaryPoolMergesWithTheRequestedIds) {
  configure_pool();
  const std::string file = "dir/a.txt";
  LocalHistory pooled = new_local_history(kDrive, "/dir/a.txt/");
  pooled.versions = {merge_version("P1", 1)};
  write_doc(pool_path(kDrive, file), pooled);
  testing::put(primary_path(kDrive, file), "{ not json");

  LocalHistory merged = local_history_merge_copies(state_, kDrive, file);
  EXPECT_EQ(merged.file_name, file);
  EXPECT_EQ(merged.drive_id, kDrive);
  EXPECT_EQ(ids_of(merged), (std::vector<std::string>{"P1"}));
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "P1"), pool_path(kDrive, file));
  // No copy holds the version: the primary path exists (unreadable as it is).
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "nope"), primary_path(kDrive, file));
  fs::remove(primary_path(kDrive, file));
  // ...and without it the first copy of the file.
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "nope"), pool_path(kDrive, file));
}

TEST_F(DocumentMergeTest, WithoutAnyCopyLocatingGivesThePrimaryPathOnlyWhenItExists) {
  const std::string file = "보고서.psd";
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "V"), std::nullopt);
  LocalHistory fresh = local_history_merge_copies(state_, kDrive, file);
  EXPECT_EQ(fresh, new_local_history(kDrive, file));

  // Another drive's document at the primary path: no copy, but the path exists.
  LocalHistory foreign = new_local_history("drive_other", file);
  write_doc(primary_path(kDrive, file), foreign);
  EXPECT_TRUE(local_history_find_copies(state_, kDrive, file).empty());
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "V"), primary_path(kDrive, file));
}

// Recovery folders in the data root are searched after every pool; a file or a link
// with such a name, or one without "local", is not.
TEST_F(DocumentMergeTest, RecoveryFoldersAreSearchedAfterThePools) {
  configure_pool();
  fs::create_directories(history_root(data_.path()) / "local");
  fs::create_directories(pool_.path() / "local");
  const fs::path recovery = data_.path() / "History.recovery_backup.2024";
  const fs::path parked = data_.path() / "History.fallback_parked.x";
  fs::create_directories(recovery / "local");
  fs::create_directories(parked / "local");
  fs::create_directories(data_.path() / "History.recovery_backup.bare");
  testing::put(data_.path() / "History.recovery_backup.file", "x");
  fs::create_directory_symlink(recovery, data_.path() / "History.recovery_backup.link");
  const std::vector<fs::path> want = {history_root(data_.path()) / "local", pool_.path() / "local",
                                      parked / "local", recovery / "local"};
  EXPECT_EQ(history_local_roots_with_recovery(data_.path()), want);

  const std::string file = "report.txt";
  LocalHistory primary = new_local_history(kDrive, file);
  primary.versions = {merge_version("A", 1)};
  write_doc(primary_path(kDrive, file), primary);
  LocalHistory rescued = new_local_history(kDrive, file);
  rescued.versions = {merge_version("R", 2)};
  write_doc(doc_path_under(recovery / "local", kDrive, sanitize_file_path_segment(file)), rescued);
  EXPECT_EQ(ids_of(local_history_merge_copies(state_, kDrive, file)), (std::vector<std::string>{"A", "R"}));
  EXPECT_EQ(local_history_read_located(state_, kDrive, file, "R"),
            doc_path_under(recovery / "local", kDrive, sanitize_file_path_segment(file)));
}

// The pools often hold one text, parsed once: the merge gets the same document once per
// pool. Folded again at once it changes nothing when no two of its versions share an
// id, and is passed over; every merge equals the merge of copies that are each a
// document of their own (folded every time), and the folds are counted.
TEST_F(DocumentMergeTest, ADocumentFoldedAgainAtOnceIsPassedOverOnlyWhereItWouldChangeNothing) {
  const std::string file = "poster.psd";
  LocalHistory primary = new_local_history(kDrive, file);
  primary.versions = {merge_version("A", 1), merge_version("B", 2), merge_version("C", 3), merge_version("E", 5)};
  primary.versions[1].reason = " ";  // blank: the pool's reason and its label come in
  primary.versions[1].reason_label = "";
  primary.versions[2].snapshot_rel = "";  // poorer: the pool's C replaces it
  primary.versions[2].pinned = true;
  primary.versions[3].tags = {"mine"};

  // One text in every pool: A richer and noted, B with a reason, C with its content, D
  // new, E equal but for its note and tags.
  LocalHistory pools = new_local_history(kDrive, file);
  pools.versions = {merge_version("A", 1), merge_version("B", 2), merge_version("C", 3), merge_version("D", 4),
                    merge_version("E", 5)};
  pools.versions[0].thumb_rel = "History/local/d/f/A.thumb.png";
  pools.versions[0].note = "from the pool";
  pools.versions[1].reason_label = "";
  pools.versions[2].thumb_rel = "History/local/d/f/C.thumb.png";
  pools.versions[4].note = "pool note";
  pools.versions[4].tags = {"theirs"};
  pools.active_branch_id = "main";
  pools.branches = {LocalHistoryBranch{}};
  pools.branches[0].branch_id = "take/alt";
  // The same but A twice: a poorer one with a note, then the richer one without. Folded
  // once the richer replaces what took the note; folded again, the note comes in.
  LocalHistory twice = pools;
  twice.versions[0].note = "";
  LocalHistoryVersion plain_a = merge_version("A", 1);
  plain_a.size_bytes = 0;
  plain_a.note = "only in the first A";
  twice.versions.insert(twice.versions.begin(), plain_a);
  LocalHistory other = new_local_history(kDrive, file);
  other.versions = {merge_version("F", 6), merge_version("A", 1)};
  other.versions[1].cloud_version_id = "cloud-a";
  other.versions[1].pinned = true;

  const LocalHistory* const documents[] = {&primary, &pools, &twice, &other};
  struct Case {
    const char* what;
    std::vector<int> copies;  // of `documents`, the primary's first
    bool own;                 // the merge may use the documents up
    uint64_t folds;           // with each text one document
  };
  const Case cases[] = {
      {"one text in three pools", {0, 1, 1, 1}, false, 1},
      {"one text in three pools, to be used up", {0, 1, 1, 1}, true, 1},
      {"a text holding one id twice in three pools", {0, 2, 2, 2}, false, 3},
      {"one text around another", {0, 1, 3, 1}, false, 3},
      {"two texts, each twice", {0, 1, 1, 3, 3}, true, 2},
      {"the primary's text again, then one text twice", {0, 0, 1, 1}, false, 1},
      {"the primary's text between two of one text", {0, 1, 0, 1}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each copy a document of its own: every one folded, as before any was passed over.
    std::list<LocalHistory> apart;
    std::vector<ReadHistoryCopy> each_apart;
    for (int d : c.copies) {
      LocalHistory& doc = apart.emplace_back(*documents[d]);
      each_apart.push_back({&doc, c.own ? &doc : nullptr});
    }
    const LocalHistory reference = local_history_merge_read_copies(kDrive, file, each_apart);

    std::vector<LocalHistory> shared;
    for (const LocalHistory* doc : documents) shared.push_back(*doc);
    std::vector<ReadHistoryCopy> one_each;
    for (int d : c.copies) one_each.push_back({&shared[d], c.own ? &shared[d] : nullptr});
    const uint64_t before = local_history_copies_folded_on_this_thread();
    const LocalHistory merged = local_history_merge_read_copies(kDrive, file, one_each);
    EXPECT_EQ(local_history_copies_folded_on_this_thread() - before, c.folds);
    EXPECT_EQ(kit::to_json_pretty(merged), kit::to_json_pretty(reference));
  }
  // What the cases rely on: the text with one id twice gives the first A's note only
  // when folded again, and the pools' text folded once gives what three folds give.
  std::vector<LocalHistory> docs = {primary, twice, twice};
  const LocalHistory twice_folded =
      local_history_merge_read_copies(kDrive, file, {{&docs[0], nullptr}, {&docs[1], nullptr}, {&docs[2], nullptr}});
  const LocalHistory once_folded = local_history_merge_read_copies(kDrive, file, {{&docs[0], nullptr}, {&docs[1], nullptr}});
  EXPECT_NE(twice_folded, once_folded);
  EXPECT_EQ(twice_folded.versions[0].note, "only in the first A");
}

// A copy made for a merge has room after its last version for what the merge adds and
// before its first for the versions later saves put in front: neither moves a record.
TEST(DocumentCopyWithRoom, HoldsTheSameVersionsWithRoomBeforeAndAfter) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{1000}}) {
    SCOPED_TRACE(count);
    LocalHistory doc = new_local_history("drive_local_1", "work/a.psd");
    for (size_t i = 0; i < count; ++i) {
      LocalHistoryVersion v;
      v.id = "ev_" + std::to_string(i);
      v.timestamp_ms = 1000 + i;
      doc.versions.push_back(std::move(v));
    }
    LocalHistory copy = local_history_copy_with_room(doc, 7);
    EXPECT_EQ(kit::to_json_compact(copy), kit::to_json_compact(doc));
    EXPECT_GE(copy.versions.front_room(), count / 16);
    EXPECT_GE(copy.versions.capacity() - copy.versions.front_room() - copy.versions.size(), 7u);
    EXPECT_LE(copy.versions.capacity(), count + count / 16 + 8 + 7) << "the room asked for, no more";
    if (count == 0) continue;
    const LocalHistoryVersion* first = &copy.versions[0];
    LocalHistoryVersion newer;
    newer.id = "ev_new";
    copy.versions.insert(copy.versions.begin(), std::move(newer));
    EXPECT_EQ(&copy.versions[1], first) << "the versions stay where they are";
  }
}

}  // namespace
}  // namespace kelvo::history
