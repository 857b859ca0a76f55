// A version's prior content: full snapshots and chunked deltas read through the pools,
// and versions without a stored snapshot downloaded from the cloud history into a
// temporary file that is gone afterwards.
#include "history/versions/version_prior_content.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "history/stored_versions_fixture.h"
#include "os/folders/private_temp_dir.h"
#include "support/chunk_content.h"

namespace kelvo::history {
namespace {

// Reads the earlier content of a version through fetch_cloud_parent_prior, from stored files where
// they exist and otherwise from the cloud history. A fake cloud client records the ids it is asked
// for and the files it is told to write, so the tests can tell where the content came from and
// that no temporary file remains. A version without usable content gives no value; a failed or
// refused download also writes a line to stderr.
class VersionPriorContentTest : public testing::StoredVersionsTest {
 protected:
  // Picks the version by its position in the document without a bounds check, so the index must be
  // valid.
  std::optional<std::string> prior(const LocalHistory& doc, size_t at) const {
    return fetch_cloud_parent_prior(*state_, config_, doc, drive_, file_, doc.versions[at]);
  }
};

TEST_F(VersionPriorContentTest, StoredSnapshotsAndDeltasAreRead) {
  // 3,145,745 bytes, 17 past a whole number of MiB, so the content rebuilt from chunks has to be
  // right up to an uneven end.
  const std::string big = testing::chunk_test_seeded_bytes(7, 3 * 1024 * 1024 + 17);
  LocalHistoryVersion in_pool = full_version("v_pool", 3, "pool bytes", pool());
  in_pool.storage_pool_id = "pool_a";
  // A stored snapshot of no bytes counts as no prior content, not as an empty string.
  LocalHistoryVersion empty = full_version("v_empty", 4, "");
  // Has a snapshot path but no file behind it, and no cloud id to fall back on.
  LocalHistoryVersion gone = bare_version("v_gone", 5);
  gone.snapshot_rel = version_snapshot_rel_path(drive_, file_, "v_gone");
  const LocalHistory doc = doc_of({full_version("v_full", 1, "full bytes"), delta_version("v_delta", 2, big),
                                   in_pool, empty, gone});
  testing::MapCloudDownloads& cloud = install_cloud();

  EXPECT_EQ(prior(doc, 0), "full bytes");
  EXPECT_EQ(prior(doc, 1), big);
  EXPECT_EQ(prior(doc, 2), "pool bytes");
  EXPECT_EQ(prior(doc, 3), std::nullopt);
  EXPECT_EQ(prior(doc, 4), std::nullopt);
  // Covers the two versions without a result as well: a version that names a snapshot is not
  // downloaded by its own id when that file is missing.
  EXPECT_TRUE(cloud.requested_ids.empty());
}

TEST_F(VersionPriorContentTest, TheLiveGuardSlotHasNone) {
  // The slot has real stored bytes, so it is the id that rules it out.
  LocalHistoryVersion slot = full_version("live_guard_slot", 1, "slot bytes");
  EXPECT_EQ(prior(doc_of({slot}), 0), std::nullopt);
}

TEST_F(VersionPriorContentTest, AStoredVersionWhoseFilesAreGoneFallsBackToItsCloudCopy) {
  LocalHistoryVersion v = delta_version("v1", 1, "local");
  // Removes the file the version refers to, which leaves the cloud id set below as the one
  // remaining source.
  std::filesystem::remove(in_root(primary(), v.snapshot_rel));
  v.cloud_version_id = " cv1 ";
  testing::MapCloudDownloads& cloud = install_cloud({{"cv1", "from the cloud"}});
  EXPECT_EQ(prior(doc_of({v}), 0), "from the cloud");
  EXPECT_EQ(cloud.requested_ids, std::vector<std::string>{"cv1"});
  ASSERT_EQ(cloud.destinations.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cloud.destinations[0]));
}

TEST_F(VersionPriorContentTest, WithoutASnapshotTheVersionIsDownloadedIntoATemporaryFile) {
  LocalHistoryVersion own = bare_version(" ev_own ", 1);  // downloaded by its own id, trimmed
  LocalHistoryVersion cloud_copy = bare_version("ev_2", 2);
  cloud_copy.cloud_version_id = "\tcv_2 ";
  // This download succeeds but brings no bytes, which is treated like an empty snapshot: no
  // content.
  LocalHistoryVersion empty_download = bare_version("ev_3", 3);
  const LocalHistory doc = doc_of({own, cloud_copy, empty_download});
  testing::MapCloudDownloads& cloud = install_cloud({{"ev_own", "own bytes"}, {"cv_2", "cloud bytes"}, {"ev_3", ""}});

  EXPECT_EQ(prior(doc, 0), "own bytes");
  EXPECT_EQ(prior(doc, 1), "cloud bytes");
  EXPECT_EQ(prior(doc, 2), std::nullopt);
  EXPECT_EQ(cloud.requested_ids, (std::vector<std::string>{"ev_own", "cv_2", "ev_3"}));
  // Only this user can reach the folder the downloads go to.
  const std::filesystem::path folder = desktop::private_temp_dir_path();
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
  // Includes the empty download, whose temporary file must go as well.
  for (size_t i = 0; i < cloud.destinations.size(); ++i) {
    const std::filesystem::path& temp = cloud.destinations[i];
    EXPECT_EQ(temp.parent_path(), folder);
    EXPECT_TRUE(temp.filename().string().starts_with("kelvo-cloud-read-")) << temp;
    // Together with the next check this shows that the file was really written and then removed,
    // not that it never existed.
    EXPECT_TRUE(cloud.existed_after_write[i]);
    EXPECT_FALSE(std::filesystem::exists(temp)) << temp;
  }
}

// What the cloud sends is taken only when it has the version's hash.
TEST_F(VersionPriorContentTest, ADownloadWithoutTheVersionsHashIsRefused) {
  // Both versions are sent the same bytes and differ in the hash they expect, so the hash alone
  // decides.
  LocalHistoryVersion right = bare_version("ev_right", 1);
  right.content_hash = sha256_hex("cloud bytes");
  LocalHistoryVersion wrong = bare_version("ev_wrong", 2);
  wrong.content_hash = " " + sha256_hex("what was saved") + " ";
  const LocalHistory doc = doc_of({right, wrong});
  testing::MapCloudDownloads& cloud = install_cloud({{"ev_right", "cloud bytes"}, {"ev_wrong", "cloud bytes"}});

  EXPECT_EQ(prior(doc, 0), "cloud bytes");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prior(doc, 1), std::nullopt);
  // Compares the whole captured output, so a second line or a changed wording fails.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[history_store] cloud parent prior download failed id=ev_wrong: download_hash_mismatch\n");
  ASSERT_EQ(cloud.destinations.size(), 2u);
  // A refused download is cleaned up like an accepted one.
  EXPECT_FALSE(std::filesystem::exists(cloud.destinations[1]));
}

TEST_F(VersionPriorContentTest, ABlankIdDownloadsNothing) {
  LocalHistoryVersion blank = bare_version(" \t", 1);
  // Neither the cloud id nor the version's own id has anything left after trimming.
  blank.cloud_version_id = " ";
  testing::MapCloudDownloads& cloud = install_cloud({{"", "x"}});
  EXPECT_EQ(prior(doc_of({blank}), 0), std::nullopt);
  // The blank id is caught before the client is called.
  EXPECT_TRUE(cloud.requested_ids.empty());
}

TEST_F(VersionPriorContentTest, AFailedDownloadWritesOneLine) {
  const LocalHistory doc = doc_of({bare_version("ev_missing", 1)});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prior(doc, 0), std::nullopt);  // no cloud history client installed
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[history_store] cloud parent prior download failed id=ev_missing: cloud_history_unavailable\n");

  // The same version again, now with a client that does not know the id, so the reason in the line
  // changes. Reading the captured output ended the first capture, which is why a new one is
  // started.
  testing::MapCloudDownloads& cloud = install_cloud();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prior(doc, 0), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[history_store] cloud parent prior download failed id=ev_missing: cloud_version_not_found\n");
  // The client was given a destination before it failed, and nothing may remain there.
  ASSERT_EQ(cloud.destinations.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(cloud.destinations[0]));
}

}  // namespace
}  // namespace kelvo::history
