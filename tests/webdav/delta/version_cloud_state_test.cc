// The document updates of the services that move a version's content away: an upload's
// outcome, a synced version's local files removed through the checked deletes only,
// and the eviction's move of an old version to another pool with its target tests.
#include <gtest/gtest.h>

#include "core/history_root.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/delta/version_cloud_state.h"

namespace kelvo::webdav {
namespace {

namespace fs = std::filesystem;
using history::FileKey;
using history::LocalHistoryVersion;

constexpr const char* kDrive = "drv_local";
constexpr const char* kFile = "art/poster.psd";

// gtest builds a new fixture for each test, so every test works in its own temporary data folder
// and no stored document or file carries over to the next.
class VersionCloudStateTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.root = data_.path(); }

  // Drops the "History/" prefix by its length, without checking that it is there, and joins the
  // rest to the history root: "History/x/y" becomes x/y under that root. An empty path would make
  // substr throw, so pass paths taken before a sync clears them.
  fs::path abs(const std::string& rel) const { return history_root(state_.root) / rel.substr(std::string("History/").size()); }

  // A version with its snapshot, thumbnail and high-quality thumbnail on disk.
  LocalHistoryVersion stored_version(const std::string& id, uint64_t ts) {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = ts;
    v.reason = "saved";
    v.snapshot_rel = history::version_snapshot_rel_path(kDrive, kFile, id);
    v.thumb_rel = history::version_thumb_rel_path(kDrive, kFile, id);
    // The record gets no field for the high-quality thumbnail. Its path follows from drive, file
    // and id alone, so tests work it out again whenever they look for it.
    for (const std::string& rel : {v.snapshot_rel, v.thumb_rel, history::version_thumb_hq_rel_path(kDrive, kFile, id)}) {
      fs::create_directories(abs(rel).parent_path());
      kelvo::testing::put(abs(rel), "bytes of " + rel);
    }
    return v;
  }

  // Replaces the whole list of versions rather than adding to it. ASSERT needs a function
  // returning void, and a failure here leaves only this helper, not the test that called it.
  void save(std::vector<LocalHistoryVersion> versions) {
    auto file = history::FileHistory::open_for_write(state_, kDrive, FileKey::of(kFile));
    ASSERT_TRUE(file.ok());
    file->edit().versions = std::move(versions);
    ASSERT_TRUE(file->commit(history::load_history_storage_pools_config(state_.root)).ok());
  }

  // Opens the document again on each call, so tests see what was committed and not a copy held in
  // memory. A failed read is reported and gives an empty history.
  history::LocalHistory load() {
    auto file = history::FileHistory::open_for_read(state_, kDrive, FileKey::of(kFile));
    EXPECT_TRUE(file.ok());
    return file.ok() ? file->doc() : history::LocalHistory{};
  }

  // The pointer leads into doc.versions, so the document must outlive it; null when no version has
  // the id.
  const LocalHistoryVersion* find(const history::LocalHistory& doc, const std::string& id) {
    for (const auto& v : doc.versions)
      if (v.id == id) return &v;
    return nullptr;
  }

  kelvo::testing::TempFolder data_;
  AppState state_;
};

TEST_F(VersionCloudStateTest, ASyncedVersionLosesItsLocalFilesAndKeepsItsNeighbours) {
  const LocalHistoryVersion a = stored_version("ev_1_a", 1000);
  const LocalHistoryVersion b = stored_version("ev_2_b", 2000);
  save({b, a});
  // The spaces around the id are deliberate: "  cv_9  " must be stored as "cv_9".
  ASSERT_TRUE(history_mark_version_cloud_synced(state_, kDrive, FileKey::of(kFile), "ev_1_a", "  cv_9  ").ok());

  const history::LocalHistory doc = load();
  const LocalHistoryVersion* v = find(doc, "ev_1_a");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->snapshot_rel, "");
  EXPECT_EQ(v->thumb_rel, "");
  EXPECT_EQ(*v->cloud_version_id, "cv_9");
  EXPECT_EQ(*v->cloud_upload_state, "synced");
  EXPECT_EQ(*v->source, "cloud");
  EXPECT_EQ(v->storage->type, "cloud");
  EXPECT_EQ(v->storage->tier, "hot");
  // The paths come from the local copies made before the sync, because the stored version's own
  // path fields are empty by now.
  EXPECT_FALSE(fs::exists(abs(a.snapshot_rel)));
  EXPECT_FALSE(fs::exists(abs(a.thumb_rel)));
  // No field of the saved version names this file, so it goes only if the sync derives its path
  // from the version's id.
  EXPECT_FALSE(fs::exists(abs(history::version_thumb_hq_rel_path(kDrive, kFile, "ev_1_a"))));
  // The neighbour belongs to the same drive and file, so this fails if the sync clears more than
  // the one version's files.
  EXPECT_TRUE(fs::exists(abs(b.snapshot_rel)));
  EXPECT_TRUE(fs::exists(abs(history::version_thumb_hq_rel_path(kDrive, kFile, "ev_2_b"))));
}

TEST_F(VersionCloudStateTest, RefusalsChangeNothing) {
  save({stored_version("ev_1_a", 1000)});
  // Read back after the commit, so anything that saving itself changes is on both sides of the
  // later comparison.
  const history::LocalHistory before = load();
  auto blank = history_mark_version_cloud_synced(state_, kDrive, FileKey::of(kFile), "ev_1_a", " \t ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(io_error_code(blank.error()), "invalid_input");
  auto missing = history_mark_version_cloud_synced(state_, kDrive, FileKey::of(kFile), "ev_nope", "cv_1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(io_error_code(missing.error()), "version_not_found");
  // Unlike the sync above, setting an upload state on an unknown id succeeds and does nothing. The
  // comparison that follows covers all three calls at once.
  EXPECT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, FileKey::of(kFile), "ev_nope", "failed").ok());
  EXPECT_EQ(load(), before);
  EXPECT_TRUE(fs::exists(abs(before.versions[0].snapshot_rel)));
}

TEST_F(VersionCloudStateTest, AnUploadStateIsTrimmedAndABlankOneRemovesIt) {
  save({stored_version("ev_1_a", 1000)});
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, FileKey::of(kFile), "ev_1_a", " failed ").ok());
  EXPECT_EQ(*load().versions[0].cloud_upload_state, "failed");
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, FileKey::of(kFile), "ev_1_a", "  ").ok());
  EXPECT_FALSE(load().versions[0].cloud_upload_state.has_value());
}

// A failed upload keeps why; a later state or a sync takes the reason away.
TEST_F(VersionCloudStateTest, AFailureReasonStaysWithAFailedVersionOnlyUntilItIsSent) {
  save({stored_version("ev_1_a", 1000)});
  const FileKey key = FileKey::of(kFile);
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "failed", " quota_exceeded ").ok());
  EXPECT_EQ(*load().versions[0].cloud_upload_error, "quota_exceeded");
  // A long reason is cut at a character boundary.
  std::string two_byte;
  // 1100 characters of two bytes make 2200 bytes, 2208 with the "timeout " prefix, which is over
  // the 2048 bytes kept.
  for (int i = 0; i < 1100; ++i) two_byte += "\xC3\xA9";
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "failed", "timeout " + two_byte).ok());
  const std::string kept = *load().versions[0].cloud_upload_error;
  EXPECT_LE(kept.size(), 2048u);
  EXPECT_GE(kept.size(), 2047u);
  EXPECT_EQ(kept.rfind("timeout ", 0), 0u);
  // Past the 8 prefix bytes, whole characters take an even number of bytes. Of the two sizes
  // allowed above, 2047 leaves 2039 and fails, while 2048 leaves 2040, or 1020 whole characters.
  EXPECT_EQ((kept.size() - 8) % 2, 0u) << "cut inside a character";
  // Not failed, or failed without a reason: none.
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "pending", "timeout").ok());
  EXPECT_FALSE(load().versions[0].cloud_upload_error.has_value());
  // Stores a reason first, so that the blank one in the next call has something to remove.
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "failed", "timeout").ok());
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "failed", "  ").ok());
  EXPECT_FALSE(load().versions[0].cloud_upload_error.has_value());
  // Puts the reason back, since otherwise the sync would have nothing to clear and the check after
  // it would prove nothing.
  ASSERT_TRUE(history_set_version_cloud_upload_state(state_, kDrive, key, "ev_1_a", "failed", "timeout").ok());
  ASSERT_TRUE(history_mark_version_cloud_synced(state_, kDrive, key, "ev_1_a", "cv_9").ok());
  EXPECT_FALSE(load().versions[0].cloud_upload_error.has_value());
  EXPECT_EQ(*load().versions[0].cloud_upload_state, "synced");
}

// An "external_apfs:" pool id comes from the stored text alone: syncing its version
// deletes nothing in the folder it would name.
TEST_F(VersionCloudStateTest, AnExternalPoolIdNamesNoFolderToDeleteIn) {
  kelvo::testing::TempFolder outside;
  const std::string pool_id = "external_apfs:" + outside.path().string();
  LocalHistoryVersion a = stored_version("ev_1_a", 1000);
  a.storage_pool_id = pool_id;
  // The files are planted where the version's relative paths would lead if the folder in the pool
  // id were used. The stray file in the file's history directory also catches a removal of that
  // whole directory.
  const fs::path outside_root = outside.path() / ".KELVO_history";
  std::vector<fs::path> planted;
  for (const std::string& rel : {a.snapshot_rel, history::version_thumb_hq_rel_path(kDrive, kFile, "ev_1_a"),
                                 history::local_history_dir_rel_path(kDrive, kFile) + "/stray.bin"}) {
    planted.push_back(outside_root / rel.substr(std::string("History/").size()));
    fs::create_directories(planted.back().parent_path());
    kelvo::testing::put(planted.back(), "not ours to delete");
  }
  save({stored_version("ev_2_b", 2000), a});
  ASSERT_TRUE(history_mark_version_cloud_synced(state_, kDrive, FileKey::of(kFile), "ev_1_a", "cv_1").ok());
  for (const fs::path& p : planted) EXPECT_TRUE(fs::exists(p)) << p;
  // The temporary document lives until the full expression ends, so the pointer into it is still
  // valid for the comparison.
  EXPECT_EQ(*find(load(), "ev_1_a")->cloud_upload_state, "synced");
}

TEST_F(VersionCloudStateTest, OnlyAnOldMovableVersionIsRewrittenToAPool) {
  history::HistoryStoragePoolsConfig config;
  // This configuration goes only to the rewrite call; save() loads its own from the state's root.
  config.secondary_pools.push_back({"cold", (data_.path() / "cold").string(), std::nullopt, 0});
  LocalHistoryVersion newest = stored_version("ev_9_z", 9000);
  LocalHistoryVersion tie = stored_version("ev_9_a", 9000);  // same time, smaller id: not the newest
  LocalHistoryVersion pinned = stored_version("ev_2_p", 2000);
  pinned.pinned = true;
  LocalHistoryVersion pooled = stored_version("ev_3_q", 3000);
  pooled.storage_pool_id = std::string("cold");
  LocalHistoryVersion primary = stored_version("ev_4_r", 4000);
  // The padded id must still count as the primary pool, so this version can be moved, unlike the
  // one already in "cold".
  primary.storage_pool_id = std::string(" primary ");
  LocalHistoryVersion blank = stored_version("ev_5_s", 5000);
  // A path of spaces only counts as no snapshot, so there is nothing to move even though the files
  // exist on disk.
  blank.snapshot_rel = "  ";
  save({newest, tie, blank, primary, pooled, pinned});
  struct Case {
    const char* id;
    bool moved;
  };
  // The cases share one stored document, so each reads it afresh before its call. Nothing was
  // saved under "live_guard_slot", and "ev_9_a" moves because "ev_9_z" wins the tie at 9000 by its
  // larger id.
  for (const Case& c : {Case{"ev_9_z", false}, Case{"ev_2_p", false}, Case{"ev_3_q", false}, Case{"ev_5_s", false},
                        Case{"live_guard_slot", false}, Case{"ev_4_r", true}, Case{"ev_9_a", true}}) {
    SCOPED_TRACE(c.id);
    const history::LocalHistory before = load();
    auto moved = local_history_rewrite_locked(state_, kDrive, FileKey::of(kFile), c.id, "cold", config);
    // Must stop the test on a mismatch, because the lines below dereference the result.
    ASSERT_EQ(moved.has_value(), c.moved);
    if (!c.moved) {
      EXPECT_EQ(load(), before);
      continue;
    }
    EXPECT_EQ(*moved->storage_pool_id, "cold");
    // The returned version alone would not show that the change was committed, so the stored one
    // is checked too.
    EXPECT_EQ(*find(load(), c.id)->storage_pool_id, "cold");
  }
}

TEST(StoragePoolTargets, KnownIdsAndPathsAreThoseConfigured) {
  history::HistoryStoragePoolsConfig config;
  // The padded id is found as "cold" below, so spaces around a configured id do not count.
  config.secondary_pools.push_back({" cold ", "/pools/cold", std::nullopt, 1});
  config.secondary_pools.push_back({"primary", "/pools/p", std::nullopt, 2});
  config.secondary_pools.push_back({"nopath", "  ", std::nullopt, 3});
  config.secondary_pools.push_back({"external_apfs:/x", "/pools/x", std::nullopt, 4});
  struct Case {
    const char* id;
    bool known;
    bool has_path;
  };
  // Being known and having a path are separate answers. "nopath" is known although its path is
  // blank, while " primary " and "external_apfs:/x" have a path but are not known ids.
  for (const Case& c : {Case{"cold", true, true}, Case{" primary ", false, true}, Case{"", false, false},
                        Case{"nopath", true, false}, Case{"external_apfs:/x", false, true},
                        Case{"unknown", false, false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(storage_pool_known_id(config, c.id), c.known);
    EXPECT_EQ(storage_pool_has_path(config, c.id), c.has_path);
  }
  EXPECT_FALSE(storage_pool_has_path({}, "cold"));
}

}  // namespace
}  // namespace kelvo::webdav
