// Restoring through kelvo-invoke, each call a process of its own on one data folder,
// on versions that real captures recorded: into a local drive folder, and onto a
// real Apache WebDAV server on loopback with the drive's password in a private
// Secret Service.
#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "activity/activity_log.h"
#include "capture/record_local_version.h"
#include "capture/restored_thumbnails.h"
#include "support/process_run.h"
#include "support/secret_service_session.h"
#include "support/temp_folder.h"
#include "support/test_files.h"
#include "support/apache_server.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ApacheServer;
using testing::ProcessRun;

// kelvo-invoke runs as a separate process per call, while the test itself records and reads
// versions through state() on the same data folder, so what one side writes has to be on disk for
// the other to see it. home_ and folder_ are new for each test, but the Apache server is shared by
// the suite, so files put on it stay for the tests that follow.
class RestoreInvokeTest : public ::testing::Test {
 protected:
  // A server that fails to start does not fail the suite here: the pointer stays null and the
  // error is kept, so the WebDAV tests stop at their first assertion with the reason while the
  // local ones still run. release() passes ownership to server_, which TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    std::string error;
    server_ = ApacheServer::start(error).release();
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { testing::require_keyring_bus(bus_address_); }

  ProcessRun invoke(const std::string& command, const json& args) {
    // The XDG folders point inside home_, which keeps the process off the real user's files and
    // makes its data land where data_root() looks. XDG_RUNTIME_DIR is home_ itself, which is why
    // private_temp_names() looks for the folder kelvo directly under it.
    return testing::run_process(
        {KELVO_INVOKE_PATH, command, args.dump()},
        {"XDG_DATA_HOME=" + (home_.path() / "data").string(), "XDG_CONFIG_HOME=" + (home_.path() / "config").string(),
         "XDG_RUNTIME_DIR=" + home_.path().string(), "HOME=" + home_.path().string(),
         "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
        home_.path());
  }
  // A failed call gives a null JSON value after a non-fatal failure, since ASSERT cannot be used
  // in a function that returns a value. Callers that convert a member of it to a string, as they
  // do with the id, then throw, which ends the test.
  json invoked(const std::string& command, const json& args) {
    ProcessRun run = invoke(command, args);
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
    return run.exit_code == 0 ? json::parse(run.out) : json();
  }
  // Has to match the XDG_DATA_HOME that invoke() sets; otherwise the test would record versions in
  // one store and the process would look in another.
  fs::path data_root() const { return home_.path() / "data" / "app.kelvo.desktop" / "KELVO"; }
  std::shared_ptr<AppState> state() { return make_app_state(data_root()); }

  // Records `bytes` as a version of the drive's file, as a capture does.
  std::string capture(const std::string& drive, const std::string& file, const std::string& bytes) {
    capture::RecordVersionRequest request{drive, file, "manual_backup", std::nullopt, bytes};
    auto recorded = capture::record_local_version(*state(), request);
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    return recorded.ok() ? recorded->item.id : "";
  }
  std::optional<history::LocalHistoryVersion> version_of(const std::string& drive, const std::string& file,
                                                         const std::string& id) {
    // No history at all and a history without this id both give nullopt. The version is returned
    // by copy, as the loaded document ends with this function.
    auto doc = capture::local_history_load_or_none(*state(), drive, file);
    if (!doc) return std::nullopt;
    for (const auto& v : doc->versions) {
      if (v.id == id) return v;
    }
    return std::nullopt;
  }
  // Names in the private temporary folder of the kelvo-invoke processes.
  std::vector<std::string> private_temp_names() {
    std::vector<std::string> names;
    const fs::path folder = home_.path() / "kelvo";
    // The folder may not have been made, which counts as having nothing in it; directory_iterator
    // would throw on it.
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
  std::string add_webdav_drive(const std::optional<std::string>& password) {
    // mountPoint is the folder on the server that the drive's files lie under, so Docs/plan.txt of
    // this drive is restore/Docs/plan.txt there. The tests prefix restore/ for that reason.
    json drive = {{"name", "Studio"}, {"type", "webdav"}, {"serverUrl", server_->dav_url()},
                  {"username", ApacheServer::kUser}, {"mountPoint", "restore"}};
    if (password) drive["password"] = *password;
    return invoked("add_drive", {{"newDrive", drive}})["id"];
  }

  static inline ApacheServer* server_ = nullptr;
  static inline std::string start_error_;
  std::string bus_address_;
  testing::TempFolder home_;
  testing::TempFolder folder_;
};

// Each case has a file of its own, so one case's versions never show up in another's history.
// Versions are recorded straight into the history, which is how a case can have one without a
// working file.
TEST_F(RestoreInvokeTest, LocalRestoresByModeAndWhetherTheWorkingFileIsThere) {
  const std::string drive = invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                                                {"localMountPath", folder_.path().string()}}}})["id"];
  struct Case {
    std::string mode;
    bool working_present;
  };
  // The empty mode stands for a call without a mode argument, which is expected to behave as
  // new_file does: a copy in the drive's folder under another name, and no backup.
  for (const Case& c : std::vector<Case>{{"overwrite", true}, {"overwrite", false}, {"new_file", true}, {"", false}}) {
    SCOPED_TRACE(c.mode + (c.working_present ? " present" : " absent"));
    const std::string file = "case_" + (c.mode.empty() ? std::string("default") : c.mode) +
                             (c.working_present ? "_here" : "_gone") + ".txt";
    const std::string old_id = capture(drive, file, "restored bytes");
    // A newer version on top makes sure the restore follows versionId: one that took the latest
    // would yield the later bytes.
    capture(drive, file, "later bytes");
    const fs::path working = folder_.path() / file;
    if (c.working_present) testing::put(working, "current work");

    json args = {{"driveId", drive}, {"fileName", file}, {"versionId", old_id}};
    if (!c.mode.empty()) args["mode"] = c.mode;
    json result = invoked("restore_local_history_version", args);
    const fs::path restored = result["restoredPath"].get<std::string>();
    EXPECT_EQ(testing::slurp(restored), "restored bytes");

    // Overwrite lands on the working path whether or not a file was there. Otherwise the copy's
    // name is the working file's stem plus a marker, so it begins with case_default_gone (복구됨 for
    // the last case, and the working file stays as it was, present or absent.
    if (c.mode == "overwrite") {
      EXPECT_EQ(restored, working);
    } else {
      EXPECT_EQ(restored.parent_path(), folder_.path());
      EXPECT_TRUE(restored.filename().string().starts_with(working.stem().string() + " (복구됨 ")) << restored;
      EXPECT_EQ(c.working_present ? testing::slurp(working) : "", c.working_present ? "current work" : "");
      EXPECT_EQ(fs::exists(working), c.working_present);
    }
    if (!c.working_present || c.mode != "overwrite") {
      // Only an overwrite backs the working file up; a copy records nothing on it.
      EXPECT_TRUE(result["backupVersionId"].is_null());
    } else {
      // The working file's content as it was is safe in the history.
      ASSERT_TRUE(result["backupVersionId"].is_string());
      auto backup = version_of(drive, file, result["backupVersionId"]);
      ASSERT_TRUE(backup.has_value());
      // 12 bytes, against 14 for the restored content and 11 for the later version, so the size
      // alone tells which content was backed up.
      EXPECT_EQ(backup->size_bytes, std::string("current work").size());
      EXPECT_EQ(backup->reason, c.mode == "overwrite" ? "risk_checkpoint" : "manual_backup");
      EXPECT_EQ(backup->risk_detail,
                c.mode == "overwrite" ? "덮어쓰기 복구 전에 현재 파일을 자동 백업했어요." : "");
    }
    if (c.mode == "overwrite") {
      // The restored file is the newest version, on the restored version's line.
      auto doc = capture::local_history_load_or_none(*state(), drive, file);
      ASSERT_TRUE(doc.has_value());
      const history::LocalHistoryVersion* newest = nullptr;
      for (const auto& v : doc->versions) {
        // With >= the later entry in the list wins when two versions share a millisecond, which
        // can happen as the backup and the restore are recorded within one call.
        if (!newest || v.timestamp_ms >= newest->timestamp_ms) newest = &v;
      }
      ASSERT_NE(newest, nullptr);
      EXPECT_EQ(newest->risk_detail, "작업 파일을 버전(" + old_id + ")으로 복구했어요.");
      EXPECT_EQ(newest->parent_ids, std::vector<std::string>{old_id});
    }
  }
  // No temporary file is left beside the restored files.
  for (const auto& e : fs::directory_iterator(folder_.path())) {
    EXPECT_EQ(e.path().filename().string().find("restore-tmp"), std::string::npos) << e.path();
  }
}

// A restore gives the restored content the working file's permission bits, so a
// private file comes back private, whether it replaces the file or lands beside it;
// and the history store is private to the user.
TEST_F(RestoreInvokeTest, ARestoredFileKeepsTheWorkingFilesMode) {
  const std::string drive = invoked("add_drive", {{"newDrive", {{"name", "Work"}, {"type", "local"},
                                                                {"localMountPath", folder_.path().string()}}}})["id"];
  // In octal these are 0600 twice, 0640 and 0750: with different group bits, one fixed mode given
  // to restored files would fail at least one case.
  const struct {
    fs::perms mode;
    std::string restore_mode;
  } cases[] = {{fs::perms::owner_read | fs::perms::owner_write, "overwrite"},
               {fs::perms::owner_read | fs::perms::owner_write, "new_file"},
               {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, "overwrite"},
               {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, "overwrite"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "private_" + std::to_string(++n) + ".txt";
    SCOPED_TRACE(file + " " + c.restore_mode);
    const std::string old_id = capture(drive, file, "restored bytes");
    const fs::path working = folder_.path() / file;
    testing::put(working, "current work");
    // Set explicitly after the file is written, since the mode a new file gets depends on the
    // umask; replace drops any bits not named.
    fs::permissions(working, c.mode, fs::perm_options::replace);
    json result = invoked("restore_local_history_version",
                          {{"driveId", drive}, {"fileName", file}, {"versionId", old_id}, {"mode", c.restore_mode}});
    const fs::path restored = result["restoredPath"].get<std::string>();
    EXPECT_EQ(testing::slurp(restored), "restored bytes");
    EXPECT_EQ(fs::status(restored).permissions(), c.mode);
    EXPECT_EQ(fs::status(working).permissions(), c.mode);
  }
  // The history those private files' versions lie in lets no one else in either.
  for (const fs::path& folder : {data_root(), data_root() / "History"}) {
    // The mask is 0077: a folder at 0700 gives none, while 0750 would leave 0050 and fail.
    EXPECT_EQ(fs::status(folder).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << folder;
  }
}

// Takes the steps in order: overwrite with a backup, the same overwrite again, a file the server
// lacks, then a copy. The second step depends on the backup made by the first.
TEST_F(RestoreInvokeTest, AWebdavOverwriteBacksUpTheRemoteFileThenPutsTheVersion) {
  ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  const std::string drive = add_webdav_drive(ApacheServer::kPassword);
  const std::string old_id = capture(drive, "Docs/plan.txt", "the plan as it was");
  server_->put_remote_file("restore/Docs/plan.txt", "the plan on the server now");

  json result = invoked("restore_local_history_version",
                        {{"driveId", drive}, {"fileName", "Docs/plan.txt"}, {"versionId", old_id}, {"mode", "overwrite"}});
  EXPECT_EQ(result["restoredPath"], "WebDAV: Studio / Docs/plan.txt");
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/Docs/plan.txt"), "the plan as it was");
  EXPECT_NE(server_->wait_for_access("PUT /dav/restore/Docs/plan.txt HTTP/1.1"), "");
  ASSERT_TRUE(result["backupVersionId"].is_string()) << result.dump();
  auto backup = version_of(drive, "Docs/plan.txt", result["backupVersionId"]);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->reason, "risk_checkpoint");
  // 26 bytes, while the restored version has 18, so the backup holds the server's text and not the
  // version's.
  EXPECT_EQ(backup->size_bytes, std::string("the plan on the server now").size());

  auto activity = activity_log_list(data_root(), 1);
  ASSERT_TRUE(activity.ok() && activity->size() == 1);
  EXPECT_EQ(activity->front().kind, "history.restore");
  // Compared as a whole object, so a field added to or dropped from the entry fails here too.
  EXPECT_EQ(activity->front().meta,
            (json{{"driveId", drive}, {"driveName", "Studio"}, {"fileName", "Docs/plan.txt"}, {"versionId", old_id},
                  {"historyEventId", old_id}, {"mode", "overwrite"}, {"undo", false},
                  {"restoredPath", "WebDAV: Studio / Docs/plan.txt"},
                  {"backupVersionId", result["backupVersionId"]}}));

  // The server's file is put back to what the newest version (the backup) holds:
  // restoring over it again keeps no second copy of it; that version is the backup.
  server_->put_remote_file("restore/Docs/plan.txt", "the plan on the server now");
  auto risk_checkpoints = [&] {
    auto doc = capture::local_history_load_or_none(*state(), drive, "Docs/plan.txt");
    // -1 keeps a history that could not be loaded apart from one with no checkpoints, which counts
    // 0.
    return doc ? std::count_if(doc->versions.begin(), doc->versions.end(),
                               [](const auto& v) { return v.reason == "risk_checkpoint"; })
               : -1;
  };
  const auto checkpoints_before = risk_checkpoints();
  json again = invoked("restore_local_history_version",
                       {{"driveId", drive}, {"fileName", "Docs/plan.txt"}, {"versionId", old_id}, {"mode", "overwrite"}});
  EXPECT_EQ(again["backupVersionId"], result["backupVersionId"]) << again.dump();
  EXPECT_EQ(risk_checkpoints(), checkpoints_before);
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/Docs/plan.txt"), "the plan as it was");

  // Nothing on the server to back up: the version is put there, with no backup.
  const std::string new_id = capture(drive, "Docs/fresh.txt", "fresh content");
  json fresh = invoked("restore_local_history_version",
                       {{"driveId", drive}, {"fileName", "Docs/fresh.txt"}, {"versionId", new_id}, {"mode", "overwrite"}});
  EXPECT_TRUE(fresh["backupVersionId"].is_null());
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/Docs/fresh.txt"), "fresh content");

  // A new copy lands beside it under the Korean name, whatever the locale.
  json copy = invoked("restore_local_history_version",
                      {{"driveId", drive}, {"fileName", "Docs/plan.txt"}, {"versionId", old_id}});
  const std::string shown = copy["restoredPath"];
  ASSERT_TRUE(shown.starts_with("WebDAV: Studio / Docs/plan (복구됨 ")) << shown;
  // Cutting the 17 characters of the drive's prefix off the shown path leaves the path within the
  // drive, which under restore/ is the file on disk.
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore" / shown.substr(std::string("WebDAV: Studio / ").size())),
            "the plan as it was");
  EXPECT_EQ(private_temp_names(), std::vector<std::string>{});
}

// The file's folders were deleted on the server: they are made again, level by level,
// and the version restored into them, in both modes.
TEST_F(RestoreInvokeTest, AWebdavRestoreIntoFoldersDeletedOnTheServerMakesThemAgain) {
  ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  const std::string drive = add_webdav_drive(ApacheServer::kPassword);
  const std::string id = capture(drive, "Art/2024/Covers/poster.txt", "the cover as it was");
  // Writing keep.txt makes sure the drive's own folder exists, so only the levels under it are
  // missing. remove_all does not mind if Art was never there.
  server_->put_remote_file("restore/keep.txt", "the drive's folder stays");
  fs::remove_all(server_->dav_folder() / "restore/Art");

  json result = invoked("restore_local_history_version", {{"driveId", drive},
                                                          {"fileName", "Art/2024/Covers/poster.txt"},
                                                          {"versionId", id},
                                                          {"mode", "overwrite"}});
  EXPECT_EQ(result["restoredPath"], "WebDAV: Studio / Art/2024/Covers/poster.txt");
  EXPECT_TRUE(result["backupVersionId"].is_null());
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/Art/2024/Covers/poster.txt"), "the cover as it was");
  // MKCOL makes one collection and needs its parent to exist, so Art, Art/2024 and Art/2024/Covers
  // take a request each. The one checked is the middle level, neither the first nor the last.
  EXPECT_NE(server_->wait_for_access("MKCOL /dav/restore/Art/2024 HTTP/1.1"), "");

  // Removed once more, as the overwrite above has just made the folders and the copy would
  // otherwise find them.
  fs::remove_all(server_->dav_folder() / "restore/Art");
  json copy = invoked("restore_local_history_version",
                      {{"driveId", drive}, {"fileName", "Art/2024/Covers/poster.txt"}, {"versionId", id}});
  const std::string shown = copy["restoredPath"];
  ASSERT_TRUE(shown.starts_with("WebDAV: Studio / Art/2024/Covers/poster (복구됨 ")) << shown;
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore" / shown.substr(std::string("WebDAV: Studio / ").size())),
            "the cover as it was");
}

TEST_F(RestoreInvokeTest, AWebdavRestoreWritesNothingWithoutAPasswordOrABackup) {
  ASSERT_NE(server_, nullptr) << "the Apache WebDAV server did not start: " << start_error_;
  // No password stored: refused before anything is sent.
  const std::string bare = add_webdav_drive(std::nullopt);
  const std::string id = capture(bare, "locked.txt", "old");
  server_->put_remote_file("restore/locked.txt", "remote now");
  ProcessRun run = invoke("restore_local_history_version",
                          {{"driveId", bare}, {"fileName", "locked.txt"}, {"versionId", id}, {"mode", "overwrite"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "missing_password\n");
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/locked.txt"), "remote now");

  // The remote file cannot be read (the server's user may not open it): no backup, no PUT.
  const std::string drive = add_webdav_drive(ApacheServer::kPassword);
  const std::string old_id = capture(drive, "sealed.txt", "old content");
  server_->put_remote_file("restore/sealed.txt", "remote content to keep");
  // Mode 0 makes the server's read fail although the file exists, which must not be taken for a
  // file that is absent: an absent one is written without a backup.
  ASSERT_EQ(::chmod((server_->dav_folder() / "restore/sealed.txt").c_str(), 0), 0);
  run = invoke("restore_local_history_version",
               {{"driveId", drive}, {"fileName", "sealed.txt"}, {"versionId", old_id}, {"mode", "overwrite"}});
  ::chmod((server_->dav_folder() / "restore/sealed.txt").c_str(), 0644);
  EXPECT_EQ(run.exit_code, 1);
  // Takes the last line of the error output, whatever is logged before it. Searching from size() -
  // 2 skips the final newline; with a single line rfind gives npos, and adding 1 wraps to 0, which
  // is the whole text.
  EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1), "restore_backup_failed\n") << run.err;
  EXPECT_EQ(testing::slurp(server_->dav_folder() / "restore/sealed.txt"), "remote content to keep");
  EXPECT_EQ(private_temp_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvo
