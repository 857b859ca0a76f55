// Version lookups against real files: a version's references completed from the
// storage pools, its time from whichever copy of the document holds it, and whether a
// drive is a WebDAV drive.
#include "history/versions/version_lookups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/record_kit/record_io.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_paths.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/storage_pool_setup.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;
using testing::put;

// Checks three lookups against files in temporary folders: completing a version's references,
// finding its time, and telling whether a drive is a WebDAV drive. Two places can hold stored
// files, the history root under the data folder and a secondary pool registered as pool_a. The
// tests put files or whole documents in one or both and then read from the result which place
// answered: a reference found in the pool carries the id pool_a, one found in the history root
// carries no pool id. Lookups that find nothing are kept apart from lookups that fail.
LocalHistoryVersion lookup_version(std::string id, uint64_t ts) {
  LocalHistoryVersion v;
  v.id = std::move(id);
  v.timestamp_ms = ts;
  v.reason = "saved";
  return v;
}

class VersionLookups : public ::testing::Test {
 protected:
  // Runs before the test body, so the pool is already registered under the data root when the
  // first lookup reads the configuration.
  void SetUp() override {
    testing::save_one_secondary_pool(root(), pool_.path(), "pool_a");
  }
  const fs::path& root() const { return data_.path(); }
  fs::path primary() const { return history_root(root()); }
  fs::path pool() const { return pool_.path(); }
  // Puts an empty file at the stored path `rel` under `pool_root`.
  void place(const fs::path& pool_root, const std::string& rel) { put(*history_rel_to_abs(pool_root, rel), "x"); }
  // Uses the same relative path under either root, so the two places can hold different copies of
  // one file's document.
  void place_doc(const fs::path& pool_root, const LocalHistory& doc) {
    put(*history_rel_to_abs(pool_root, local_history_rel_path(doc.drive_id, doc.file_name)),
        kit::to_json_pretty(doc));
  }

  testing::TempFolder data_, pool_;
  const std::string drive_ = "drive_1";
  const std::string file_ = "art/poster.psd";
};

TEST_F(VersionLookups, CopiesTheStoredReferencesOfTheNamedVersion) {
  LocalHistoryVersion a = lookup_version("v1", 1);
  a.snapshot_rel = "History/local/x/y/v1.bin";
  a.thumb_rel = "t.png";
  // Blank fields are not treated alike: this cloud id comes out absent, while the blank pool id
  // and the padded hash come out exactly as stored.
  a.cloud_version_id = " \t";
  a.storage_pool_id = " ";
  a.content_hash = " AB12 ";  // as stored: the reader decides what it can check
  LocalHistoryVersion b = lookup_version(" v1", 2);  // ids match exactly, untrimmed
  b.cloud_version_id = "cv";
  const std::vector<LocalHistoryVersion> versions{a, b};

  auto first = version_snapshot_ref(versions, "v1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (VersionSnapshotRef{"History/local/x/y/v1.bin", "t.png", std::nullopt, " ", " AB12 "}));
  auto second = version_snapshot_ref(versions, " v1");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->cloud_version_id, "cv");
  auto missing = version_snapshot_ref(versions, "v2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "version_not_found");
}

TEST_F(VersionLookups, BlankReferencesAreCompletedFromThePools) {
  struct Case {
    std::string name;
    // The flag picks the root the file is placed under, true for pool_a and false for the history
    // root.
    std::vector<std::pair<bool, std::string>> files;  // (in the pool?, stored path)
    VersionSnapshotRef stored, want;
  };
  // The files are placed under the names the path functions give for v1, since a completed
  // reference has to be one of these four paths.
  const std::string bin = version_snapshot_rel_path(drive_, file_, "v1");
  const std::string manifest = version_manifest_rel_path(drive_, file_, "v1");
  const std::string hq = version_thumb_hq_rel_path(drive_, file_, "v1");
  const std::string thumb = version_thumb_rel_path(drive_, file_, "v1");
  // The place is decided before the kind of file. With the .bin in the pool and the manifest in
  // the history root, the manifest wins; with both in the pool, the .bin wins. A thumbnail found
  // in the pool sets the pool id even when no content was found.
  const Case cases[] = {
      {"snapshot in the pool", {{true, bin}}, {}, {bin, "", std::nullopt, "pool_a"}},
      {"snapshot in the history root", {{false, bin}}, {}, {bin, "", std::nullopt, std::nullopt}},
      {"history root before the pool", {{true, bin}, {false, manifest}}, {}, {manifest, "", std::nullopt, std::nullopt}},
      {"manifest when no snapshot", {{true, manifest}}, {}, {manifest, "", std::nullopt, "pool_a"}},
      {"snapshot before manifest in one pool", {{true, manifest}, {true, bin}}, {}, {bin, "", std::nullopt, "pool_a"}},
      {"a cloud copy is not searched for content",
       {{true, bin}},
       {"", "", "cv", std::nullopt},
       {"", "", "cv", std::nullopt}},
      {"thumbnails: high quality first", {{true, thumb}, {true, hq}}, {}, {"", hq, std::nullopt, "pool_a"}},
      {"a set reference is kept", {{true, bin}}, {"History/mine.bin", "", std::nullopt, std::nullopt},
       {"History/mine.bin", "", std::nullopt, std::nullopt}},
      {"a blank pool id becomes absent", {}, {"", "", std::nullopt, "  "}, {"", "", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so a file left by the row before would be found by the next one.
    // In the pool just the local folder is cleared; anything beside it stays.
    fs::remove_all(primary());
    fs::remove_all(pool() / "local");
    for (const auto& [in_pool, rel] : c.files) place(in_pool ? pool() : primary(), rel);
    LocalHistory doc = new_local_history(drive_, file_);
    LocalHistoryVersion v = lookup_version("v1", 5);
    v.snapshot_rel = c.stored.snapshot_rel;
    v.thumb_rel = c.stored.thumb_rel;
    v.cloud_version_id = c.stored.cloud_version_id;
    v.storage_pool_id = c.stored.storage_pool_id;
    doc.versions.push_back(v);
    auto got = resolve_version_snapshot(root(), doc, drive_, file_, "v1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(VersionLookups, AFolderOrALinkIsNoStoredFile) {
  const std::string bin = version_snapshot_rel_path(drive_, file_, "v1");
  // Both places now hold something under the snapshot's exact name, a folder in the pool and a
  // link in the history root, so a check for mere existence would accept one of them.
  fs::create_directories(*history_rel_to_abs(pool(), bin));
  place(primary(), "History/elsewhere.bin");
  const fs::path link = *history_rel_to_abs(primary(), bin);
  fs::create_directories(link.parent_path());
  // The link points at a real file, so a check that follows links would wrongly count it as a
  // stored snapshot.
  fs::create_symlink(*history_rel_to_abs(primary(), "History/elsewhere.bin"), link);
  LocalHistory doc = new_local_history(drive_, file_);
  doc.versions.push_back(lookup_version("v1", 5));
  auto got = resolve_version_snapshot(root(), doc, drive_, file_, "v1");
  // Finding no content is still a success; the reference just stays blank.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->snapshot_rel, "");
}

TEST_F(VersionLookups, TheLiveGuardSlotIsNeverAVersionOfTheDocument) {
  LocalHistory doc = new_local_history(drive_, file_);
  // The entry is in the document and has a snapshot path, yet it must give the same error as an id
  // that is absent.
  LocalHistoryVersion v = lookup_version("live_guard_slot", 5);
  v.snapshot_rel = "History/x.bin";
  doc.versions.push_back(v);
  auto got = resolve_version_snapshot(root(), doc, drive_, file_, "live_guard_slot");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "version_not_found");
}

TEST_F(VersionLookups, TimestampComesFromTheCopyThatHoldsTheVersion) {
  // Each copy holds one version the other lacks, so a lookup that stopped at the first document it
  // found would miss v_old.
  LocalHistory main_copy = new_local_history(drive_, file_);
  main_copy.versions.push_back(lookup_version("v1", 1000));
  place_doc(primary(), main_copy);
  LocalHistory pool_copy = new_local_history(drive_, file_);
  pool_copy.versions.push_back(lookup_version("v_old", 500));
  place_doc(pool(), pool_copy);

  struct Case {
    std::string version;
    std::optional<uint64_t> want;
  };
  // v1 gives 1000 from the history root and v_old gives 500 from the pool. An unknown id is a
  // success without a value, and the id with a leading space counts as unknown because ids are not
  // trimmed.
  for (const Case& c : {Case{"v1", 1000}, Case{"v_old", 500}, Case{"v_none", std::nullopt}, Case{" v1", std::nullopt}}) {
    SCOPED_TRACE(c.version);
    auto got = history_version_timestamp(root(), drive_, file_, c.version);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(VersionLookups, TimestampFailsOnlyWhenTheIndexCannotBeMadeReady) {
  // A plain file at this path keeps the history folder from being created. The lookup must then
  // report an error, not the empty value it gives for an unknown version.
  put(primary(), "a file where the history folder belongs");
  auto got = history_version_timestamp(root(), drive_, file_, "v1");
  ASSERT_FALSE(got.ok());
}

TEST_F(VersionLookups, WebdavDrivesAreKnownByTheirRegistryType) {
  Drive dav;
  dav.id = "drive_dav";
  dav.name = "Dav";
  // The type is stored in mixed case and must still be recognised.
  dav.type = "WebDAV";
  dav.status = "online";
  dav.server_url = "https://dav.example.test/";
  // Starts as a copy of the WebDAV drive, so the server address has to be cleared for a local one.
  Drive local = dav;
  local.id = "drive_local";
  local.type = "local";
  local.server_url.reset();
  local.local_mount_path = root().string();
  EXPECT_FALSE(drive_is_webdav(root(), "drive_dav"));  // no registry yet
  ASSERT_TRUE(drives_json_write(root(), kDrivesFileRel, DrivesFile{1, {dav, local}}).ok());
  EXPECT_TRUE(drive_is_webdav(root(), "drive_dav"));
  EXPECT_FALSE(drive_is_webdav(root(), "drive_local"));
  // Drive ids are compared with their case, unlike the type.
  EXPECT_FALSE(drive_is_webdav(root(), "DRIVE_DAV"));
  // A registry that does not parse gives false, as a missing one does, even for the drive that was
  // found just above.
  put(root() / "drives.json", "{ not json");
  EXPECT_FALSE(drive_is_webdav(root(), "drive_dav"));
}

}  // namespace
}  // namespace kelvo::history
