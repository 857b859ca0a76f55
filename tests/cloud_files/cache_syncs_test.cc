// The cache syncs owed after a fetch: the record ends synced, never over a newer fetch.
#include <string>

#include <gtest/gtest.h>

#include "cloud_files/cache_syncs.h"
#include "cloud_files/queue_files.h"
#include "os/folders/cloud_cache_record.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::cloud_files {
namespace {

namespace fs = std::filesystem;

CloudCacheRecord unsynced(const std::string& etag, uint64_t size) {
  return CloudCacheRecord{etag, size, current_boot_id()};
}

// Owed syncs wait their delay, and finishing runs them at once: each record that
// still describes its file loses its boot; one rewritten by a newer fetch, or whose
// file was replaced, is left as the newer fetch wrote it.
TEST(CacheSyncs, AnOwedSyncMarksTheRecordSyncedUnlessANewerFetchCame) {
  testing::TempFolder root, cache;
  const fs::path a = cache.path() / "a", a_meta = cache.path() / ".a.meta";
  const fs::path b = cache.path() / "b", b_meta = cache.path() / ".b.meta";
  const fs::path c = cache.path() / "c", c_meta = cache.path() / ".c.meta";
  for (const fs::path& p : {a, b, c}) testing::put(p, "hello");
  for (const fs::path& m : {a_meta, b_meta, c_meta}) ASSERT_TRUE(cloud_cache_record_write(m, unsynced("\"e1\"", 5)).ok());
  {
    CacheSyncs syncs(root.path(), std::chrono::hours(1));
    ASSERT_TRUE(syncs.owe(a, a_meta, unsynced("\"e1\"", 5)));
    ASSERT_TRUE(syncs.owe(b, b_meta, unsynced("\"e1\"", 5)));
    ASSERT_TRUE(syncs.owe(c, c_meta, unsynced("\"e1\"", 5)));
    // Still owed (an hour's delay): nothing written yet.
    EXPECT_EQ(cloud_cache_record_read(a_meta)->unsynced_boot, current_boot_id());
    // A newer fetch of b rewrote its record; c's file was fetched anew (another file).
    ASSERT_TRUE(cloud_cache_record_write(b_meta, unsynced("\"e2\"", 6)).ok());
    testing::put(cache.path() / ".c.partial", "world");  // made while c stands: another inode
    fs::rename(cache.path() / ".c.partial", c);
    syncs.finish();
    EXPECT_FALSE(syncs.owe(a, a_meta, unsynced("\"e1\"", 5)));  // finished: the caller syncs
  }
  EXPECT_EQ(cloud_cache_record_read(a_meta)->unsynced_boot, std::nullopt);
  EXPECT_EQ(cloud_cache_record_read(a_meta)->etag, "\"e1\"");
  EXPECT_EQ(cloud_cache_record_read(b_meta)->etag, "\"e2\"");
  EXPECT_EQ(cloud_cache_record_read(b_meta)->unsynced_boot, current_boot_id());
  EXPECT_EQ(cloud_cache_record_read(c_meta)->unsynced_boot, current_boot_id());
}

}  // namespace
}  // namespace kelvo::cloud_files
