// Completing each version's references from the storage pools, on real files in the
// history root and a secondary pool.
#include "history/versions/pool_refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "history/location/version_content_pool.h"

#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

class PoolRefsTest : public testing::StoredVersionsTest {
 protected:
  // Each resolved version of `file` holds what the one-file-at-a-time look-up gives the
  // same version as it was before resolving.
  void expect_each_resolved_as_alone(const LocalHistory& doc, const std::vector<LocalHistoryVersion>& versions,
                                     const std::string& file) const {
    ASSERT_EQ(doc.versions.size(), versions.size());
    const HistoryStoragePoolsConfig config = load_history_storage_pools_config(data_.path());
    for (size_t i = 0; i < versions.size(); ++i) {
      const LocalHistoryVersion& v = versions[i];
      const VersionSnapshotRef alone = locate_version_content_pool(
          data_.path(), config, drive_, file, v.id, {v.snapshot_rel, v.thumb_rel, v.cloud_version_id, v.storage_pool_id});
      SCOPED_TRACE(v.id);
      EXPECT_EQ(doc.versions[i].snapshot_rel, alone.snapshot_rel);
      EXPECT_EQ(doc.versions[i].thumb_rel, alone.thumb_rel);
      const std::optional<std::string> pool_id =
          alone.storage_pool_id ? alone.storage_pool_id : std::optional<std::string>(v.storage_pool_id);
      EXPECT_EQ(std::optional<std::string>(doc.versions[i].storage_pool_id), pool_id);
    }
  }
};

TEST_F(PoolRefsTest, BlankReferencesComeFromThePoolsSetOnesStay) {
  // v1: everything in the secondary pool; v2: a manifest in the history root and its
  // thumbnail in the pool; v3: set references naming nothing; v4: a cloud copy, so its
  // content is not looked for; v5: nothing anywhere.
  testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file_, "v1")), "one");
  testing::put(in_root(pool(), version_thumb_hq_rel_path(drive_, file_, "v1")), "hq");
  testing::put(in_root(primary(), version_manifest_rel_path(drive_, file_, "v2")), "{}");
  testing::put(in_root(pool(), version_thumb_rel_path(drive_, file_, "v2")), "t");
  testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file_, "v3")), "three");
  testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file_, "v4")), "four");
  testing::put(in_root(pool(), version_thumb_rel_path(drive_, file_, "v4")), "t");

  LocalHistoryVersion v1 = bare_version("v1", 1);
  v1.snapshot_rel = " ";
  LocalHistoryVersion v2 = bare_version("v2", 2);
  v2.storage_pool_id = " ";
  LocalHistoryVersion v3 = bare_version("v3", 3);
  v3.snapshot_rel = "History/local/elsewhere/v3.bin";
  v3.thumb_rel = "History/local/elsewhere/v3.png";
  v3.storage_pool_id = "primary";
  LocalHistoryVersion v4 = bare_version("v4", 4);
  v4.cloud_version_id = "cv4";
  LocalHistoryVersion v5 = bare_version("v5", 5);
  LocalHistory doc = doc_of({v1, v2, v3, v4, v5});

  local_history_resolve_pool_refs(*state_, doc);

  EXPECT_EQ(doc.versions[0].snapshot_rel, version_snapshot_rel_path(drive_, file_, "v1"));
  EXPECT_EQ(doc.versions[0].thumb_rel, version_thumb_hq_rel_path(drive_, file_, "v1"));
  EXPECT_EQ(doc.versions[0].storage_pool_id, "pool_a");

  EXPECT_EQ(doc.versions[1].snapshot_rel, version_manifest_rel_path(drive_, file_, "v2"));
  EXPECT_EQ(doc.versions[1].thumb_rel, version_thumb_rel_path(drive_, file_, "v2"));
  EXPECT_EQ(doc.versions[1].storage_pool_id, "pool_a");  // the blank id was filled from the thumbnail's pool

  EXPECT_EQ(doc.versions[2], v3);

  EXPECT_EQ(doc.versions[3].snapshot_rel, "");
  EXPECT_EQ(doc.versions[3].thumb_rel, version_thumb_rel_path(drive_, file_, "v4"));
  EXPECT_EQ(doc.versions[3].cloud_version_id, "cv4");
  EXPECT_EQ(doc.versions[3].storage_pool_id, "pool_a");

  EXPECT_EQ(doc.versions[4], v5);
}

// A long history is resolved by listing each pool's folder of the file once: every
// version gets what the one-file-at-a-time look-up gives it, a link named as a
// version's file counting as nothing, whichever pool and kind of file holds it.
TEST_F(PoolRefsTest, ALongHistoryIsResolvedAsEachVersionAlone) {
  namespace fs = std::filesystem;
  std::vector<LocalHistoryVersion> versions;
  for (int i = 0; i < 60; ++i) {
    const std::string id = "v" + std::to_string(i);
    const fs::path root = i % 3 == 0 ? primary() : pool();
    const fs::path other = i % 3 == 0 ? pool() : primary();
    switch (i % 6) {
      case 0: testing::put(in_root(root, version_snapshot_rel_path(drive_, file_, id)), "s"); break;
      case 1: testing::put(in_root(root, version_manifest_rel_path(drive_, file_, id)), "{}"); break;
      case 2:
        testing::put(in_root(other, version_snapshot_rel_path(drive_, file_, id)), "s");
        testing::put(in_root(root, version_thumb_rel_path(drive_, file_, id)), "t");
        break;
      case 3: {
        // A link in the history root named as the snapshot; the real file in the pool.
        const fs::path target = in_root(pool(), version_snapshot_rel_path(drive_, file_, id));
        testing::put(target, "s");
        const fs::path link = in_root(primary(), version_snapshot_rel_path(drive_, file_, id));
        fs::create_directories(link.parent_path());
        fs::create_symlink(target, link);
        break;
      }
      case 4: testing::put(in_root(root, version_thumb_hq_rel_path(drive_, file_, id)), "hq"); break;
      default: break;  // nothing anywhere
    }
    LocalHistoryVersion v = bare_version(id, 100 + i);
    if (i % 5 == 0) v.storage_pool_id = " ";
    if (i % 7 == 0) v.cloud_version_id = "cv" + std::to_string(i);
    versions.push_back(std::move(v));
  }
  LocalHistory doc = doc_of(versions);
  local_history_resolve_pool_refs(*state_, doc);
  expect_each_resolved_as_alone(doc, versions, file_);
  if (HasFatalFailure()) return;
  // Spot checks of what the look-up finds.
  EXPECT_EQ(doc.versions[3].snapshot_rel, version_snapshot_rel_path(drive_, file_, "v3"));
  EXPECT_EQ(doc.versions[3].storage_pool_id, "pool_a");  // past the link, in the pool
  EXPECT_EQ(doc.versions[4].thumb_rel, version_thumb_hq_rel_path(drive_, file_, "v4"));
  EXPECT_EQ(doc.versions[5].snapshot_rel, "");
}

// A reader that shows no picture asks for the content references only: thumbnails are
// neither looked for nor set, the content is found as always.
TEST_F(PoolRefsTest, ContentReferencesAloneLeaveTheThumbnailsUnasked) {
  std::vector<LocalHistoryVersion> versions;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file_, id)), "s");
    testing::put(in_root(pool(), version_thumb_rel_path(drive_, file_, id)), "t");
    versions.push_back(bare_version(id, 10 + i));
  }
  LocalHistory doc = doc_of(versions);
  local_history_resolve_pool_refs(*state_, doc, /*thumbnails=*/false);
  for (const LocalHistoryVersion& v : doc.versions) {
    SCOPED_TRACE(v.id);
    EXPECT_EQ(v.snapshot_rel, version_snapshot_rel_path(drive_, file_, v.id));
    EXPECT_EQ(v.storage_pool_id, "pool_a");
    EXPECT_EQ(v.thumb_rel, "");
  }
}

// Versions whose look-up could find nothing are passed over by what the listings hold:
// each still gets what the one-file-at-a-time look-up gives it, whatever its id (one
// that its folder name changes, a prefix of another's, one with a suffix in it), the
// kind of its file (a picture's thumbnails named otherwise) and the stray files beside.
TEST_F(PoolRefsTest, VersionsTheListingsNameNoFileForAreResolvedAsEachAlone) {
  namespace fs = std::filesystem;
  for (const std::string& file : {file_, std::string("art/cover.PSD")}) {
    SCOPED_TRACE(file);
    const std::string ids[] = {"v1", "v10", "a/b", "\xc3\xbc note", " spaced ", "x.bin", "y", "z", "w.thumb"};
    testing::put(in_root(pool(), version_thumb_rel_path(drive_, file, "v1")), "t");
    testing::put(in_root(primary(), version_thumb_hq_rel_path(drive_, file, "a/b")), "hq");
    testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file, "\xc3\xbc note")), "s");
    testing::put(in_root(pool(), version_snapshot_rel_path(drive_, file, " spaced ")), "s");
    testing::put(in_root(pool(), version_manifest_rel_path(drive_, file, "x.bin")), "{}");
    testing::put(in_root(pool(), version_thumb_rel_path(drive_, file, "y")), "t");
    testing::put(in_root(primary(), version_manifest_rel_path(drive_, file, "z")), "{}");
    testing::put(in_root(primary(), version_thumb_hq_rel_path(drive_, file, "w.thumb")), "hq");
    // Stray files: names that end in no version suffix, or in one after another.
    const fs::path folder = in_root(pool(), version_snapshot_rel_path(drive_, file, "v1")).parent_path();
    testing::put(folder / "v10.txt", "x");
    testing::put(folder / "v1.thumb.png.old", "x");
    testing::put(folder / ".bin", "x");
    std::vector<LocalHistoryVersion> versions;
    for (const std::string& id : ids) versions.push_back(bare_version(id, versions.size() + 1));
    versions[0].snapshot_rel = "History/local/elsewhere/v1.bin";  // only its thumbnail is asked
    versions[6].cloud_version_id = "cv";                          // only its thumbnail is asked
    versions[7].thumb_rel = "History/local/elsewhere/z.png";      // only its content is asked
    versions[2].storage_pool_id = " ";
    for (int i = 0; i < 20; ++i) versions.push_back(bare_version("filler" + std::to_string(i), 100 + i));
    LocalHistory doc = history::new_local_history(drive_, file);
    doc.versions.assign(versions.begin(), versions.end());
    local_history_resolve_pool_refs(*state_, doc);
    expect_each_resolved_as_alone(doc, versions, file);
    if (HasFatalFailure()) return;
    // What each found (the cases are not vacuous).
    EXPECT_EQ(doc.versions[0].thumb_rel, version_thumb_rel_path(drive_, file, "v1"));
    EXPECT_EQ(doc.versions[1], versions[1]);
    EXPECT_EQ(doc.versions[2].thumb_rel, version_thumb_hq_rel_path(drive_, file, "a/b"));
    EXPECT_EQ(doc.versions[3].snapshot_rel, version_snapshot_rel_path(drive_, file, "\xc3\xbc note"));
    EXPECT_EQ(doc.versions[4].snapshot_rel, version_snapshot_rel_path(drive_, file, " spaced "));
    EXPECT_EQ(doc.versions[5].snapshot_rel, version_manifest_rel_path(drive_, file, "x.bin"));
    EXPECT_EQ(doc.versions[6].thumb_rel, version_thumb_rel_path(drive_, file, "y"));
    EXPECT_EQ(doc.versions[7].snapshot_rel, version_manifest_rel_path(drive_, file, "z"));
    EXPECT_EQ(doc.versions[8].thumb_rel, version_thumb_hq_rel_path(drive_, file, "w.thumb"));
    EXPECT_EQ(doc.versions[9], versions[9]);
  }
}

}  // namespace
}  // namespace kelvo::history
