// Completing each version's references from the storage pools, on real files in the
// history root and a secondary pool.
#include "history/versions/pool_refs.h"

#include <gtest/gtest.h>

#include "history/stored_versions_fixture.h"

namespace kelvo::history {
namespace {

using PoolRefsTest = testing::StoredVersionsTest;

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

}  // namespace
}  // namespace kelvo::history
