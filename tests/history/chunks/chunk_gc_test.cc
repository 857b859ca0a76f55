// Chunk collection and orphan removal on real folders: every copy of a file's history
// document and every manifest keep what they refer to, unreferenced chunks and files
// go, and nothing outside a chunk folder or a history folder is ever deleted.
#include "history/chunks/chunk_gc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_manifest.h"
#include "base/sha256.h"
#include "history/documents/document_paths.h"
#include "history/chunks/file_pair_id.h"
#include "history/documents/orphan_files.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;

class ChunkGc : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::save_one_secondary_pool(data_.path(), pool_.path());
    state_ = make_app_state(data_.path());
    state_->services->record_activity = activity_recorder();
  }
  fs::path primary() const { return history_root(data_.path()); }
  fs::path pool() const { return pool_.path(); }
  std::string chunk_dir() const { return local_chunk_dir_rel_for_file(drive_, file_); }
  fs::path chunk_path(const fs::path& root, const std::string& hash) const {
    return *resolve_chunk_path(root, chunk_dir(), hash);
  }
  fs::path in_root(const fs::path& root, const std::string& rel) const { return *history_rel_to_abs(root, rel); }

  // Stores `bytes` as a chunk under `root`; its hash.
  std::string put_chunk(const fs::path& root, const std::string& bytes) {
    const std::string hash = sha256_hex(bytes);
    put(chunk_path(root, hash), bytes);
    return hash;
  }
  // Writes the manifest of `version` under `root`, listing `hashes` (of one byte each);
  // its stored path.
  std::string put_manifest(const fs::path& root, const std::string& version, const std::vector<std::string>& hashes) {
    LocalDeltaManifest m;
    m.file_id = delta_manifest_file_id(drive_, file_);
    for (const auto& h : hashes) m.chunks.push_back({h, 1});
    m.size = hashes.size();
    m.mtime = 1700000000;
    m.manifest_id = local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks);
    const std::string rel = version_manifest_rel_path(drive_, file_, version);
    put(in_root(root, rel), write_local_delta_manifest_json(m));
    return rel;
  }
  void put_doc(const fs::path& root, const LocalHistory& doc) {
    put(in_root(root, local_history_rel_path(drive_, file_)), kit::to_json_pretty(doc));
  }
  LocalHistoryVersion gc_version(const std::string& id, const std::string& snapshot_rel,
                                 std::optional<std::string> pool_id = std::nullopt) {
    LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = 1000;
    v.reason = "saved";
    v.snapshot_rel = snapshot_rel;
    v.storage_pool_id = std::move(pool_id);
    return v;
  }
  std::vector<ActivityItem> activities() {
    auto list = activity_log_list(data_.path(), 100);
    return list.ok() ? *list : std::vector<ActivityItem>{};
  }

  testing::TempFolder data_, pool_, outside_;
  HistoryStoragePoolsConfig config_;
  std::shared_ptr<AppState> state_;
  const std::string drive_ = "drive_1";
  const std::string file_ = "art/poster.psd";
};

TEST_F(ChunkGc, SavingOneCopyKeepsWhatTheOtherCopiesReferTo) {
  const std::string a = put_chunk(primary(), "a"), b = put_chunk(primary(), "b"), c = put_chunk(primary(), "c");
  const std::string dead = put_chunk(primary(), "x");
  const std::string m1 = put_manifest(primary(), "v1", {a, b});
  // v2 and v3 are listed only by the pool's copy: v2's manifest and v3's snapshot lie
  // in the history root, v4's manifest and chunks in the pool.
  const std::string m2 = put_manifest(primary(), "v2", {b, c});
  const std::string v3_bin = version_snapshot_rel_path(drive_, file_, "v3");
  put(in_root(primary(), v3_bin), "whole");
  const std::string d = put_chunk(pool(), "d"), pool_dead = put_chunk(pool(), "y");
  const std::string m4 = put_manifest(pool(), "v4", {d});
  const std::string junk = local_history_dir_rel_path(drive_, file_) + "/junk.bin";
  put(in_root(primary(), junk), "junk");

  LocalHistory main_copy = new_local_history(drive_, file_);
  main_copy.versions = {gc_version("v1", m1)};
  put_doc(primary(), main_copy);
  LocalHistory pool_copy = new_local_history(drive_, file_);
  pool_copy.versions = {gc_version("v2", m2), gc_version("v3", v3_bin), gc_version("v4", m4, "pool_b")};
  put_doc(pool(), pool_copy);

  ASSERT_TRUE(local_history_delete_orphan_files(*state_, main_copy, config_).ok());

  for (const auto& rel : {m1, m2, v3_bin}) EXPECT_TRUE(fs::exists(in_root(primary(), rel))) << rel;
  EXPECT_TRUE(fs::exists(in_root(pool(), m4)));
  EXPECT_FALSE(fs::exists(in_root(primary(), junk)));
  for (const auto& h : {a, b, c}) EXPECT_TRUE(fs::exists(chunk_path(primary(), h))) << h;
  EXPECT_TRUE(fs::exists(chunk_path(pool(), d)));
  EXPECT_FALSE(fs::exists(chunk_path(primary(), dead)));
  EXPECT_FALSE(fs::exists(chunk_path(pool(), pool_dead)));
  EXPECT_TRUE(activities().empty());
}

// While the history root is relocated, the folder the history lived in before keeps
// its copy of the document: what that copy refers to stays, its orphans still go.
TEST_F(ChunkGc, TheRootUsedBeforeARelocationIsCollectedByItsOwnCopy) {
  const fs::path old_root = default_history_root(data_.path());
  const std::string old_chunk = put_chunk(old_root, "old"), old_orphan = put_chunk(old_root, "gone");
  const std::string old_manifest = put_manifest(old_root, "v_old", {old_chunk});
  const std::string old_bin = version_snapshot_rel_path(drive_, file_, "v_old_full");
  put(in_root(old_root, old_bin), "whole");
  const std::string junk = local_history_dir_rel_path(drive_, file_) + "/junk.bin";
  put(in_root(old_root, junk), "junk");
  LocalHistory old_copy = new_local_history(drive_, file_);
  old_copy.versions = {gc_version("v_old", old_manifest), gc_version("v_old_full", old_bin)};
  put_doc(old_root, old_copy);

  set_relocated_history_root(outside_.path());
  struct Restore {
    ~Restore() { set_relocated_history_root(std::nullopt); }
  } restore;
  ASSERT_EQ(history_root(data_.path()), outside_.path());
  const std::string new_chunk = put_chunk(primary(), "new");
  LocalHistory new_copy = new_local_history(drive_, file_);
  new_copy.versions = {gc_version("v_new", put_manifest(primary(), "v_new", {new_chunk}))};
  put_doc(primary(), new_copy);

  ASSERT_TRUE(local_history_delete_orphan_files(*state_, new_copy, config_).ok());
  EXPECT_TRUE(fs::exists(in_root(old_root, old_manifest)));
  EXPECT_TRUE(fs::exists(in_root(old_root, old_bin)));
  EXPECT_TRUE(fs::exists(chunk_path(old_root, old_chunk)));
  EXPECT_TRUE(fs::exists(chunk_path(primary(), new_chunk)));
  EXPECT_FALSE(fs::exists(chunk_path(old_root, old_orphan)));
  EXPECT_FALSE(fs::exists(in_root(old_root, junk)));
}

TEST_F(ChunkGc, AnOrphanChunkGoesAndOnlyChunkNamesAreEverDeleted) {
  const std::string keep = put_chunk(primary(), "k");
  const std::string orphan = put_chunk(primary(), "o");
  const std::string neighbour = put_chunk(primary(), std::string(1, '\x01'));
  const std::string m1 = put_manifest(primary(), "v1", {keep});
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", m1)};
  put_doc(primary(), doc);
  const fs::path orphan_prefix = chunk_path(primary(), orphan).parent_path();
  const fs::path neighbour_file = chunk_path(primary(), neighbour);
  // Names that are not chunk names stay, wherever they are.
  const fs::path upper = neighbour_file.parent_path() / std::string(64, 'A');
  const fs::path temp = neighbour_file.parent_path() / (neighbour + ".tmp");
  const fs::path loose = in_root(primary(), chunk_dir() + "/" + std::string(64, 'e'));
  const fs::path nested = neighbour_file.parent_path() / "sub" / std::string(64, 'f');
  // Names like a chunk write's temporary one that are not quite it.
  const fs::path no_ms = neighbour_file.parent_path() / (neighbour + ".tmp.123");
  const fs::path lettered = neighbour_file.parent_path() / (neighbour + ".tmp.123.4x");
  const fs::path short_hash = neighbour_file.parent_path() / (neighbour.substr(1) + ".tmp.1.2");
  for (const auto& p : {upper, temp, loose, nested, no_ms, lettered, short_hash}) put(p, "?");
  // What a killed chunk write leaves: its temporary files, even of a chunk still needed.
  const fs::path killed = chunk_path(primary(), keep).string() + ".tmp.4242.1765000000000";
  const fs::path killed_retry = neighbour_file.string() + ".tmp.4242.1765000000001.3";
  put(killed, "half a chunk");
  put(killed_retry, "half a chunk");

  ASSERT_TRUE(delta_gc_local_chunks(*state_, config_, drive_, file_).ok());

  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(killed_retry));

  EXPECT_TRUE(fs::exists(chunk_path(primary(), keep)));
  EXPECT_FALSE(fs::exists(chunk_path(primary(), orphan)));
  if (orphan_prefix != chunk_path(primary(), keep).parent_path()) {
    EXPECT_FALSE(fs::exists(orphan_prefix));
  }
  EXPECT_FALSE(fs::exists(neighbour_file));
  for (const auto& p : {upper, temp, loose, nested, no_ms, lettered, short_hash}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(ChunkGc, AFileWithoutDeltaVersionsListsAndDeletesNothing) {
  const std::string stray = put_chunk(primary(), "s");
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", version_snapshot_rel_path(drive_, file_, "v1"))};
  put_doc(primary(), doc);
  ASSERT_TRUE(delta_gc_local_chunks(*state_, config_, drive_, file_).ok());
  EXPECT_TRUE(fs::exists(chunk_path(primary(), stray)));
  EXPECT_TRUE(activities().empty());
}

TEST_F(ChunkGc, AnUnusableManifestLeavesItsPoolAloneAndIsCounted) {
  const std::string orphan = put_chunk(primary(), "o");
  const std::string live = put_chunk(primary(), "l");
  const std::string m1 = put_manifest(primary(), "v1", {live});
  // A manifest whose chunk "hash" would climb out of the chunk folder: it fails its
  // checks, so the pool's live set is unknown and nothing there is deleted.
  const std::string hostile = "../../../../../" + outside_.path().filename().string() + "/victim";
  LocalDeltaManifest bad;
  bad.file_id = delta_manifest_file_id(drive_, file_);
  bad.chunks = {{hostile, 1}};
  bad.size = 1;
  bad.manifest_id = local_delta_manifest_id(bad.file_id, bad.size, bad.mtime, bad.chunks);
  const std::string m2 = version_manifest_rel_path(drive_, file_, "v2");
  put(in_root(primary(), m2), write_local_delta_manifest_json(bad));
  const std::string pool_live = put_chunk(pool(), "p"), pool_orphan = put_chunk(pool(), "q");
  const std::string m3 = put_manifest(pool(), "v3", {pool_live});
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", m1), gc_version("v2", m2), gc_version("v3", m3, "pool_b")};
  put_doc(primary(), doc);
  put(outside_.path() / "victim", "mine");

  ASSERT_TRUE(delta_gc_local_chunks(*state_, config_, drive_, file_).ok());

  EXPECT_TRUE(fs::exists(chunk_path(primary(), orphan)));
  EXPECT_TRUE(fs::exists(outside_.path() / "victim"));
  EXPECT_FALSE(fs::exists(chunk_path(pool(), pool_orphan)));  // the other pool is still collected
  EXPECT_TRUE(fs::exists(chunk_path(pool(), pool_live)));
  const auto items = activities();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, kGcSkippedUnreadableManifestActivity);
  EXPECT_EQ(items[0].meta, (nlohmann::json{{"driveId", drive_}, {"fileName", file_}, {"suppressedPoolRoots", 1}}));
}

TEST_F(ChunkGc, HostilePathsDeleteNothingOutsideTheChunkFolder) {
  // Outside files named like chunks, reached through a linked prefix folder, a linked
  // chunk folder of the pool, and a stored path with "..".
  const std::string name = sha256_hex("outside");
  const fs::path victims = outside_.path() / "fan";
  put(victims / name, "mine");
  put(outside_.path() / "escape.manifest.json", "{}");
  const std::string live = put_chunk(primary(), "l");
  const std::string m1 = put_manifest(primary(), "v1", {live});
  const fs::path chunks = in_root(primary(), chunk_dir());
  fs::create_directory_symlink(victims, chunks / "zz");
  const fs::path pool_chunks = in_root(pool(), chunk_dir());
  fs::create_directories(pool_chunks.parent_path());
  fs::create_directory_symlink(outside_.path(), pool_chunks);
  put(outside_.path() / name.substr(0, 2) / name, "mine too");
  const std::string m3 = put_manifest(pool(), "v3", {});
  const std::string climbing = "History/local/../../../" + outside_.path().filename().string() + "/escape.manifest.json";
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", m1), gc_version("v2", climbing), gc_version("v3", m3, "pool_b"),
                  gc_version("v4", "/" + (outside_.path() / "escape.manifest.json").string())};
  put_doc(primary(), doc);

  ASSERT_TRUE(local_history_delete_orphan_files(*state_, doc, config_).ok());

  EXPECT_TRUE(fs::exists(victims / name));
  EXPECT_TRUE(fs::exists(outside_.path() / name.substr(0, 2) / name));
  EXPECT_TRUE(fs::exists(outside_.path() / "escape.manifest.json"));
  EXPECT_TRUE(fs::exists(chunk_path(primary(), live)));
  EXPECT_TRUE(activities().empty());  // the climbing path was never read
}

TEST_F(ChunkGc, AnUnreadableCopyStopsEveryDeletion) {
  const std::string orphan = put_chunk(primary(), "o");
  const std::string m1 = put_manifest(primary(), "v1", {});
  const std::string junk = local_history_dir_rel_path(drive_, file_) + "/junk.bin";
  put(in_root(primary(), junk), "junk");
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", m1)};
  put_doc(primary(), doc);
  put(in_root(pool(), local_history_rel_path(drive_, file_)), "{ not a document");

  ASSERT_TRUE(local_history_delete_orphan_files(*state_, doc, config_).ok());
  EXPECT_TRUE(fs::exists(chunk_path(primary(), orphan)));
  EXPECT_TRUE(fs::exists(in_root(primary(), junk)));
}

TEST_F(ChunkGc, OrphanRemovalKeepsTheDocumentItsBackupsAndSubfolders) {
  const std::string m1 = put_manifest(primary(), "v1", {});
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions = {gc_version("v1", m1)};
  doc.versions[0].thumb_rel = " " + version_thumb_rel_path(drive_, file_, "v1") + " ";
  put_doc(primary(), doc);
  const std::string dir = local_history_dir_rel_path(drive_, file_);
  const std::string kept[] = {dir + "/history.json.corrupt.1.2", version_thumb_rel_path(drive_, file_, "v1"),
                              version_thumb_hq_rel_path(drive_, file_, "v1"), dir + "/sub/other.bin"};
  const std::string gone[] = {dir + "/history.tmp.1.2", dir + "/v9.bin", dir + "/v1.thumb.png.old"};
  for (const auto& rel : kept) put(in_root(primary(), rel), "k");
  for (const auto& rel : gone) put(in_root(primary(), rel), "g");
  // The pool's folder of this file is visited only when a copy lies there or a version names it.
  put(in_root(pool(), dir + "/stray.bin"), "s");

  ASSERT_TRUE(local_history_delete_orphan_files(*state_, doc, config_).ok());
  for (const auto& rel : kept) EXPECT_TRUE(fs::exists(in_root(primary(), rel))) << rel;
  for (const auto& rel : gone) EXPECT_FALSE(fs::exists(in_root(primary(), rel))) << rel;
  EXPECT_TRUE(fs::exists(in_root(primary(), local_history_rel_path(drive_, file_))));
  EXPECT_TRUE(fs::exists(in_root(pool(), dir + "/stray.bin")));
}

// A save that only adds versions is followed by the orphan removal until the file's
// folders have been swept once in this run: the sweep is remembered for exactly that
// data root, drive and file (not for a file whose key only begins the same, nor for the
// same file of another drive or data root), and a save that released stored files or
// whose changes are unknown is always followed by it.
TEST_F(ChunkGc, AFileIsSweptOnceARunAndTheSweepCountsForItselfOnly) {
  const LocalHistory doc = new_local_history(drive_, file_);
  const HistoryDocumentChanges added{{"v1"}, {}, false};
  EXPECT_TRUE(local_history_save_needs_orphan_removal(data_.path(), doc, &added, false)) << "not swept yet";
  ASSERT_TRUE(local_history_delete_orphan_files(*state_, doc, config_).ok());
  EXPECT_FALSE(local_history_save_needs_orphan_removal(data_.path(), doc, &added, false));

  struct Case {
    const char* what;
    fs::path root;
    std::string drive, file;
  };
  const Case others[] = {
      {"a file whose key the swept one begins", data_.path(), drive_, file_ + "x"},
      {"a file in the same folder", data_.path(), drive_, "art/poster2.psd"},
      {"the same file of another drive", data_.path(), "drive_10", file_},
      {"the same file of another data root", outside_.path(), drive_, file_},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(local_history_save_needs_orphan_removal(c.root, new_local_history(c.drive, c.file), &added, false));
  }
  const HistoryDocumentChanges released{{}, {"v0"}, true};
  EXPECT_TRUE(local_history_save_needs_orphan_removal(data_.path(), doc, &released, false));
  EXPECT_TRUE(local_history_save_needs_orphan_removal(data_.path(), doc, nullptr, false));
  EXPECT_TRUE(local_history_save_needs_orphan_removal(data_.path(), doc, &added, true)) << "pools dropped";
}

}  // namespace
}  // namespace kelvo::history
