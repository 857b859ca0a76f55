/*
 * Checks which linked files of a document get a content hash, and when hashing gives up. The
 * fixture builds a small drive tree holding files that may be hashed beside ones that must not be.
 * Two tests hand a list of assets straight to the resolver, which fills in hashes in place, one on
 * a still clock and one on a clock that moves with each reading. The last test goes through a
 * whole capture and reads the assets back from the stored history document.
 */
#include "capture/linked_asset_hashes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "capture/record_local_version.h"
#include "drives/drive_records.h"
#include "base/sha256.h"
#include "history/documents/document_load.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;
using history::LinkedAssetInfo;

class LinkedAssetHashesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_root_ = data_.path() / "drive";
    fs::create_directories(drive_root_ / "Folder" / "Links" / "dir.png");
    fs::create_directories(drive_root_ / "Shared");
    testing::put(drive_root_ / "Folder" / "Links" / "a.png", "near");
    // Both places hold Links/a.png but with different bytes, so the hash itself tells which one
    // was picked.
    testing::put(drive_root_ / "Links" / "a.png", "far");
    testing::put(drive_root_ / "Shared" / "b.png", "shared");
    // From the document's folder, ../outside.png names drive/outside.png, which does not exist;
    // from the drive root it names this file, so a hash there would show an escape.
    testing::put(data_.path() / "outside.png", "secret");
    // Links inside the drive to what lies outside it: a file, and a folder on the way.
    fs::create_symlink(data_.path() / "outside.png", drive_root_ / "Folder" / "Links" / "leak.png");
    // Out/outside.png ends in a regular file, so looking at the last path component alone would
    // not catch it.
    fs::create_directory_symlink(data_.path(), drive_root_ / "Folder" / "Out");
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo((drive_root_ / "Folder" / "Links" / "pipe.png").c_str(), 0600), 0);
    // Larger than the cap, without taking the space.
    std::ofstream(drive_root_ / "Folder" / "Links" / "big.png").close();
    fs::resize_file(drive_root_ / "Folder" / "Links" / "big.png", kLinkedAssetHashMaxBytes + 1);
  }

  testing::TempFolder data_;
  fs::path drive_root_;
  testing::ManualClock clock_;
};

TEST_F(LinkedAssetHashesTest, OnlyRegularFilesInsideTheDriveWithinTheCapAreHashed) {
  struct Case {
    const char* path;
    std::optional<std::string> hash;
  };
  const Case cases[] = {
      {"Links/a.png", sha256_hex("near")},  // the document's folder first
      {"Shared/b.png", sha256_hex("shared")},  // then the drive's
      {"Links/dir.png", std::nullopt},                  // a folder
      {"Links/pipe.png", std::nullopt},                 // a FIFO never blocks the capture
      {"Links/big.png", std::nullopt},                  // over the cap
      {"../outside.png", std::nullopt},                 // never looked up outside
      {"Links/missing.png", std::nullopt},
      {"Links/leak.png", std::nullopt},                 // a link to a file outside
      {"Out/outside.png", std::nullopt},                // a linked folder on the way
  };
  std::vector<LinkedAssetInfo> assets;
  for (const Case& c : cases) assets.push_back({.path = c.path, .hash = std::nullopt});
  // The same path as the second case, but with a hash already set: had it been computed again,
  // "kept" would be replaced by the hash of "shared".
  assets.push_back({.path = "Shared/b.png", .hash = "kept"});
  resolve_linked_asset_hashes(assets, drive_root_, "Folder/doc.indd", clock_);
  // Assets keep the order of the cases, so one index serves both; the loop covers 0 to 8 and the
  // extra entry at 9 is checked after it.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(assets[i].path, cases[i].path);
    EXPECT_EQ(assets[i].hash, cases[i].hash);
  }
  EXPECT_EQ(assets.back().hash, "kept");
}

// A clock on which every reading comes 100 ms after the one before.
class LinkedAssetTickingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    // The count goes up before it is used: the first reading is 100 ms, the second 200 ms.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(100 * ++readings_));
  }
  void sleep_for(std::chrono::milliseconds) const override {}

 private:
  mutable int readings_ = 0;
};

TEST_F(LinkedAssetHashesTest, HashingStopsAtTheTimeBudgetAndKeepsNoPartialHash) {
  // One MiB takes sixteen pieces: more readings than the budget leaves.
  testing::put(drive_root_ / "Folder" / "Links" / "mid.png", std::string(1 << 20, 'm'));
  std::vector<LinkedAssetInfo> assets = {{.path = "Links/a.png", .hash = std::nullopt},
                                         {.path = "Links/mid.png", .hash = std::nullopt},
                                         {.path = "Shared/b.png", .hash = std::nullopt}};
  LinkedAssetTickingClock ticking;
  resolve_linked_asset_hashes(assets, drive_root_, "Folder/doc.indd", ticking);
  EXPECT_EQ(assets[0].hash, sha256_hex("near"));
  EXPECT_EQ(assets[1].hash, std::nullopt);
  // The budget covers the whole list, not each file: this small file would hash at once, but the
  // time was spent on mid.png.
  EXPECT_EQ(assets[2].hash, std::nullopt);
}

TEST_F(LinkedAssetHashesTest, ACapturedVersionRecordsTheAssetsItsDocumentNames) {
  Drive drive;
  drive.id = "drive_local_1";
  drive.name = "Work";
  drive.type = "local";
  drive.status = "online";
  drive.local_mount_path = drive_root_.string();
  ASSERT_TRUE(drives_json_write(data_.path(), kDrivesFileRel, DrivesFile{1, {drive}}).ok());
  auto state = make_app_state(data_.path());
  RecordVersionRequest request;
  request.drive_id = drive.id;
  request.file_name = "Folder/doc.indd";
  request.reason = "saved";
  // Control bytes stand around the names as in a binary document. The backslash path must come out
  // with a forward slash, and the spaces around the second name must go.
  const std::string body = "\x01\x02Links\\a.png\x01 Shared/b.png \x01";
  request.content = body;
  auto recorded = record_local_version(*state, request);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  auto doc = history::local_history_load(data_.path(), drive.id, "Folder/doc.indd");
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->versions.size(), 1u);
  ASSERT_TRUE(doc->versions[0].linked_assets);
  std::vector<LinkedAssetInfo> expected = {
      {.path = "Links/a.png", .hash = sha256_hex("near")},
      {.path = "Shared/b.png", .hash = sha256_hex("shared")},
  };
  EXPECT_EQ(*doc->versions[0].linked_assets, expected);
}

}  // namespace
}  // namespace kelvo::capture
