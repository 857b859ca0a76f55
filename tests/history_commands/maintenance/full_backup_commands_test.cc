// The full backup and prune through the real dispatcher, on versions recorded by real
// captures; WebDAV files come from Apache mod_dav on loopback.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "history_commands/backup_commands_fixture.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

using testing::ApacheServer;
using testing::BackupCommandsTest;

// Versions a few milliseconds apart, so that "oldest" is never a tie.
void full_backup_tick() { std::this_thread::sleep_for(std::chrono::milliseconds(4)); }

const history::LocalHistoryVersion* full_backup_version(const std::vector<history::LocalHistoryVersion>& versions,
                                                        const std::string& id) {
  for (const auto& v : versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

size_t full_backup_count_reason(const std::vector<history::LocalHistoryVersion>& versions, const std::string& reason) {
  size_t n = 0;
  for (const auto& v : versions) n += v.reason == reason ? 1 : 0;
  return n;
}

TEST_F(BackupCommandsTest, EachRecentFileIsBackedUpOnceAndTheOldestUnprotectedVersionIsPruned) {
  write_drives({local_drive("drive_a")});
  // Equal sizes: a save that changes the size much is recorded as a risk checkpoint.
  put_work("a.psd", "a0 bytes");
  const auto risk = capture("drive_a", "a.psd", "risk_checkpoint");  // oldest, but kept by the protection rule
  full_backup_tick();
  put_work("a.psd", "a1 bytes");
  const auto plain = capture("drive_a", "a.psd", "saved");  // the oldest version the rule does not keep
  ASSERT_EQ(plain.reason, "saved");
  full_backup_tick();
  put_work("b.psd", "b1");
  capture("drive_a", "b.psd", "saved");
  full_backup_tick();
  capture("drive_gone", "g.psd", "saved");  // its drive is no longer registered
  full_backup_tick();
  put_work("a.psd", "a2 bytes");
  capture("drive_a", "a.psd", "auto_saved");  // a second recent item of a.psd
  // The working files change after their newest versions: a.psd goes back to its
  // content of `plain`, which the backup's copy then holds too.
  put_work("a.psd", "a1 bytes");
  put_work("b.psd", "b2");

  nlohmann::json result = ok("history_full_backup_and_prune_oldest", nlohmann::json::object());

  EXPECT_EQ(result, nlohmann::json({{"backupCount", 2}, {"deletedVersionId", plain.id}}));
  const auto a = versions_of("drive_a", "a.psd");
  EXPECT_EQ(full_backup_version(a, plain.id), nullptr) << "pruned";
  EXPECT_NE(full_backup_version(a, risk.id), nullptr) << "a risk checkpoint is protected";
  EXPECT_EQ(full_backup_count_reason(a, "manual_backup"), 1u);
  EXPECT_EQ(full_backup_count_reason(versions_of("drive_a", "b.psd"), "manual_backup"), 1u);
  EXPECT_EQ(full_backup_count_reason(versions_of("drive_gone", "g.psd"), "manual_backup"), 0u);
  auto logged = activity_of("history.checkpoint");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["meta"], nlohmann::json({{"driveId", "drive_a"},
                                               {"driveName", "작업 drive_a"},
                                               {"fileName", logged[0]["meta"]["fileName"]},
                                               {"reason", "manual_backup"},
                                               {"fullBackup", true}}));
}

TEST_F(BackupCommandsTest, ARecentFileNowReachedThroughALinkIsSkipped) {
  write_drives({local_drive("drive_a")});
  put_work("art/cover.psd", "cover bytes");
  capture("drive_a", "art/cover.psd", "saved");
  full_backup_tick();
  put_work("plain.psd", "plain bytes");
  capture("drive_a", "plain.psd", "saved");
  // The folder moved away and a link to a folder outside the drive put in its place.
  const std::filesystem::path outside = work_.path() / ".outside";
  testing::put(outside / "cover.psd", "OUTSIDE bytes");
  std::filesystem::rename(work_.path() / "art", work_.path() / ".art moved");
  std::filesystem::create_directory_symlink(outside, work_.path() / "art");
  put_work("plain.psd", "plain bytes, edited");

  nlohmann::json result = ok("history_full_backup_and_prune_oldest", nlohmann::json::object());
  EXPECT_EQ(result["backupCount"], 1);
  EXPECT_EQ(full_backup_count_reason(versions_of("drive_a", "art/cover.psd"), "manual_backup"), 0u);
  EXPECT_EQ(full_backup_count_reason(versions_of("drive_a", "plain.psd"), "manual_backup"), 1u);
  for (const auto& v : versions_of("drive_a", "art/cover.psd")) EXPECT_NE(v.size_bytes, 13u) << "the outside bytes";
}

// Files unchanged since their newest versions get no copy, and a file's only copy of
// each content stays: nothing to back up, nothing to prune.
TEST_F(BackupCommandsTest, UnchangedFilesGetNoCopyAndOnlyCopiesStay) {
  write_drives({local_drive("drive_a")});
  put_work("notes.txt", "the first text");
  const auto first = capture("drive_a", "notes.txt", "saved");
  full_backup_tick();
  put_work("notes.txt", "the second text");
  capture("drive_a", "notes.txt", "saved");
  put_work("cover.psd", "cover");
  capture("drive_a", "cover.psd", "saved");

  EXPECT_EQ(ok("history_full_backup_and_prune_oldest", nlohmann::json::object()),
            nlohmann::json({{"backupCount", 0}, {"deletedVersionId", nullptr}}));
  EXPECT_NE(full_backup_version(versions_of("drive_a", "notes.txt"), first.id), nullptr);
  EXPECT_EQ(versions_of("drive_a", "notes.txt").size(), 2u);
  EXPECT_EQ(versions_of("drive_a", "cover.psd").size(), 1u);
  EXPECT_TRUE(activity_of("history.checkpoint").empty());
}

TEST_F(BackupCommandsTest, WithoutHistoryNothingIsBackedUpOrPruned) {
  EXPECT_EQ(ok("history_full_backup_and_prune_oldest", nlohmann::json::object()),
            nlohmann::json({{"backupCount", 0}, {"deletedVersionId", nullptr}}));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "drives.json"));
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "History" / "history_index.json"));
}

// Only protected versions: a missing working file still gets its content-less
// checkpoint, and that checkpoint, the only unprotected version, is not pruned.
TEST_F(BackupCommandsTest, NeitherProtectedVersionsNorTheRunsOwnCheckpointsArePruned) {
  write_drives({local_drive("drive_a")});
  put_work("a.psd", "a0");
  const auto conflict = capture("drive_a", "a.psd", "conflict_saved");
  std::filesystem::remove(work_.path() / "a.psd");

  nlohmann::json result = ok("history_full_backup_and_prune_oldest", nlohmann::json::object());

  EXPECT_EQ(result, nlohmann::json({{"backupCount", 1}, {"deletedVersionId", nullptr}}));
  const auto a = versions_of("drive_a", "a.psd");
  EXPECT_NE(full_backup_version(a, conflict.id), nullptr);
  ASSERT_EQ(full_backup_count_reason(a, "manual_backup"), 1u);
}

// A WebDAV drive that cannot sign in ends the run: what was recorded before stays, and
// nothing is pruned.
TEST_F(BackupCommandsTest, AWebdavDriveWithoutServerAddressStopsTheRun) {
  write_drives({local_drive("drive_a"), {{"id", "drive_dav"}, {"name", "D"}, {"type", "webdav"}, {"username", "u"}}});
  capture("drive_dav", "remote.psd", "saved");  // older: listed after the local file
  full_backup_tick();
  put_work("a.psd", "a1");
  const auto plain = capture("drive_a", "a.psd", "saved");
  put_work("a.psd", "a2");

  EXPECT_EQ(rejected("history_full_backup_and_prune_oldest", nlohmann::json::object()), "invalid_server_url");

  const auto a = versions_of("drive_a", "a.psd");
  EXPECT_EQ(full_backup_count_reason(a, "manual_backup"), 1u);
  EXPECT_NE(full_backup_version(a, plain.id), nullptr) << "nothing pruned";
  EXPECT_EQ(activity_of("history.checkpoint").size(), 1u);
}

class FullBackupWebdavTest : public BackupCommandsTest {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_; }

  static ApacheServer* server_;
  static std::string start_error_;
};
ApacheServer* FullBackupWebdavTest::server_ = nullptr;
std::string FullBackupWebdavTest::start_error_;

TEST_F(FullBackupWebdavTest, AWebdavFileIsReadFromTheServerAndAMissingOneIsSkipped) {
  write_drives({{{"id", "drive_webdav_1700000000000"},
                 {"name", "NAS"},
                 {"type", "webdav"},
                 {"serverUrl", server_->dav_url()},
                 {"username", ApacheServer::kUser}}});
  ASSERT_TRUE(ok("save_drive_password", {{"args", {{"driveId", "drive_webdav_1700000000000"}, {"password", ApacheServer::kPassword}}}})
                  .is_null());
  const std::string remote = "the server's current bytes";
  server_->put_remote_file("art/present.psd", remote);
  capture("drive_webdav_1700000000000", "art/present.psd", "saved");
  full_backup_tick();
  capture("drive_webdav_1700000000000", "art/gone.psd", "saved");  // newest: met first, 404 on the server

  nlohmann::json result = ok("history_full_backup_and_prune_oldest", nlohmann::json::object());

  EXPECT_EQ(result["backupCount"], 1);
  EXPECT_EQ(full_backup_count_reason(versions_of("drive_webdav_1700000000000", "art/gone.psd"), "manual_backup"), 0u);
  const auto present = versions_of("drive_webdav_1700000000000", "art/present.psd");
  ASSERT_EQ(full_backup_count_reason(present, "manual_backup"), 1u);
  for (const auto& v : present) {
    if (v.reason == "manual_backup") {
      EXPECT_EQ(v.size_bytes, remote.size());
    }
  }
  EXPECT_NE(server_->wait_for_access("GET /dav/art/gone.psd HTTP/1.1").find("|404|"), std::string::npos);
}

// The user's checkpoint reads the server too, but a file the server does not have is
// an error, not an entry without content.
TEST_F(FullBackupWebdavTest, AUserCheckpointOfAWebdavFileStoresTheServersBytes) {
  const std::string drive = "drive_webdav_1700000000001";
  write_drives({{{"id", drive},
                 {"name", "NAS"},
                 {"type", "WebDav"},
                 {"serverUrl", server_->dav_url()},
                 {"username", ApacheServer::kUser}}});
  ASSERT_TRUE(ok("save_drive_password", {{"args", {{"driveId", drive}, {"password", ApacheServer::kPassword}}}})
                  .is_null());
  const std::string remote = "checkpoint bytes from the server";
  server_->put_remote_file("user/cp.psd", remote);

  nlohmann::json item = ok("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", "user/cp.psd"}});
  EXPECT_EQ(item["reason"], "manual_backup");
  const auto versions = versions_of(drive, "user/cp.psd");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].size_bytes, remote.size());

  EXPECT_EQ(rejected("history_create_user_checkpoint", {{"driveId", drive}, {"fileName", "user/absent.psd"}}),
            "path_not_found");
  EXPECT_TRUE(versions_of(drive, "user/absent.psd").empty());
}

}  // namespace
}  // namespace kelvo
