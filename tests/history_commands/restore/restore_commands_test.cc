// Restoring and injecting versions through the real dispatcher, on versions recorded
// by real captures of files in a registered local drive folder.
#include <algorithm>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "base/json.h"
#include "base/utf8.h"

#include "activity/activity_log.h"
#include "activity/activity_recorder.h"
#include "capture/record_local_version.h"
#include "core/data_paths.h"
#include "capture/restored_thumbnails.h"
#include "history/branches/branches.h"
#include "history/chunks/version_content.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_append.h"
#include "os/folders/private_temp_dir.h"
#include "history_commands/restore/restore_commands.h"
#include "watch/file_identity_relink.h"
#include "settings/app_preferences.h"
#include "support/chunk_content.h"
#include "support/commands_fixture.h"
#include "support/manual_clock.h"
#include "support/scoped_time_zone.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// The temporary files of this test process (their names carry its pid) that start with
// `prefix` in the private temporary folder, which other test processes share.
std::vector<fs::path> own_private_temp_files(const std::string& prefix) {
  std::vector<fs::path> found;
  const fs::path temp = desktop::private_temp_dir_path();
  // A folder that does not exist counts as holding no files; directory_iterator would throw on it.
  if (!fs::exists(temp)) return found;
  // The dashes on both sides make the pid match as a whole: "-12-" is not found in a name that
  // carries "-123-".
  const std::string own = "-" + std::to_string(::getpid()) + "-";
  for (const auto& e : fs::directory_iterator(temp)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.find(own) != std::string::npos) found.push_back(e.path());
  }
  return found;
}

using nlohmann::json;

// Fails the backup of every restore with the code it is given.
class FailingRestoreBackups final : public history_commands::RestoreBackupFaults {
 public:
  // Ignores both arguments, so once a test provides this object the backup fails whichever file is
  // restored. The code it returns is the inner cause; the command answers with
  // "restore_backup_failed".
  std::optional<std::string> backup_fault(std::string_view, std::string_view) override { return "disk_full"; }
};

// Gives each test one local drive over an empty temporary folder, a clock that the test moves and
// an activity recorder. Tests usually capture contents to get version ids, put the working file
// into some state, run a command, and then compare the folder, the stored history and the log with
// what they were before.
class RestoreCommandsTest : public testing::CommandsTest {
 protected:
  RestoreCommandsTest() {
    env_.state->services->clock = clock_;
    // Checks that a refused restore logged nothing mean something only while a recorder is
    // installed to log the ones that succeed.
    env_.state->services->record_activity = activity_recorder();  // as the program installs it
    drive_ = ok("add_drive", {{"newDrive", {{"name", "Studio"}, {"type", "local"},
                                            {"localMountPath", folder_.path().string()}}}})["id"];
  }

  // Writes `bytes` into the drive's file and records it as a version (a capture).
  std::string capture(const std::string& file, const std::string& bytes) {
    testing::put(folder_.path() / file, bytes);
    // Each capture gets a time of its own, one second after the one before; the first in a test is
    // recorded at 1'765'000'001'000.
    clock_->set_wall_ms(clock_ms_ += 1000);
    // Here the file name serves both as the history key and as the path below the drive folder.
    // Names whose key differs from their bytes on disk need a request built by hand.
    capture::RecordVersionRequest request{drive_, file, "manual_backup", folder_.path() / file};
    auto recorded = capture::record_local_version(*env_.state, request);
    EXPECT_TRUE(recorded.ok()) << recorded.error().message;
    // An empty id stands for a failed capture, which the EXPECT above has already reported.
    return recorded.ok() ? recorded->item.id : "";
  }
  // Loads the stored document afresh and returns a copy, so a value taken before a command can be
  // compared with one taken after it. A history that does not exist fails the test and comes back
  // empty.
  history::LocalHistory history_of(const std::string& file) {
    auto doc = capture::local_history_load_or_none(*env_.state, drive_, file);
    EXPECT_TRUE(doc.has_value());
    return doc.value_or(history::LocalHistory{});
  }
  // The pointer leads into `doc`, so the caller has to keep the history in a variable for as long
  // as it uses the result; a temporary from history_of would leave it dangling.
  const history::LocalHistoryVersion* version_in(const history::LocalHistory& doc, const std::string& id) {
    for (const auto& v : doc.versions) {
      if (v.id == id) return &v;
    }
    return nullptr;
  }
  // Every name in the drive folder.
  std::vector<std::string> folder_names() {
    // Lists the top level without descending into folders, which is where copies and temporaries
    // of the files at the top would show up.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_.path())) {
      const std::string name = e.path().filename().string();
      if (name != ".kelvo") names.push_back(name);  // the drive folder's own marker
    }
    // Directory iteration has no defined order, so sorting is what lets two listings be compared
    // with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  int64_t clock_ms_ = 1'765'000'000'000;
  testing::TempFolder folder_;
  std::string drive_;
};

TEST_F(RestoreCommandsTest, AnOverwriteWhoseBackupFailsLeavesTheWorkingFileAndNoTemporaryFile) {
  const std::string old_id = capture("art.psd", "first draft");
  capture("art.psd", "second draft");
  // Content that no version holds: if the overwrite went ahead after its failed backup, these
  // bytes would be lost.
  testing::put(folder_.path() / "art.psd", "unsaved work worth keeping");
  const size_t versions_before = history_of("art.psd").versions.size();
  // Provided after the captures, just before the restores it is meant to fail.
  env_.state->services->provide<history_commands::RestoreBackupFaults>(std::make_shared<FailingRestoreBackups>());

  // The "disk_full" of the fault does not reach the caller as the code; the rejection names the
  // step that failed.
  EXPECT_EQ(rejected("restore_local_history_version",
                     {{"driveId", drive_}, {"fileName", "art.psd"}, {"versionId", old_id}, {"mode", "overwrite"}}),
            "restore_backup_failed");
  EXPECT_EQ(testing::slurp(folder_.path() / "art.psd"), "unsaved work worth keeping");
  // A temporary left by the refused overwrite would appear here as a second name.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"art.psd"});
  EXPECT_EQ(history_of("art.psd").versions.size(), versions_before);

  // A new copy does not replace the working file: its failed backup does not stop it.
  json copy = ok("restore_local_history_version", {{"driveId", drive_}, {"fileName", "art.psd"}, {"versionId", old_id}});
  // The request names no mode and gets a copy beside the file. Such a restore makes no backup, so
  // the same fault that stopped the overwrite is not met.
  EXPECT_TRUE(copy["backupVersionId"].is_null());
  EXPECT_EQ(testing::slurp(copy["restoredPath"].get<std::string>()), "first draft");
  EXPECT_EQ(testing::slurp(folder_.path() / "art.psd"), "unsaved work worth keeping");
}

// An overwrite keeps what the working file held before it as a version, unless a
// version already holds exactly that content (the newest, by its SHA-256): then that
// version is the backup and nothing is recorded twice, nor is the file's line moved.
TEST_F(RestoreCommandsTest, AnOverwriteKeepsNoSecondCopyOfTheNewestVersion) {
  // After these two captures the working file still holds "second draft", the content of the
  // newest version, which is the condition for reusing that version as the backup.
  const std::string first = capture("poster.txt", "first draft");
  const std::string second = capture("poster.txt", "second draft");
  const history::LocalHistory before = history_of("poster.txt");
  const json restored = ok("restore_local_history_version", {{"driveId", drive_}, {"fileName", "poster.txt"},
                                                             {"versionId", first}, {"mode", "overwrite"}});
  // The backup id is that of the existing version, not of a new one.
  EXPECT_EQ(restored["backupVersionId"], second) << restored;
  EXPECT_EQ(testing::slurp(folder_.path() / "poster.txt"), "first draft");
  const history::LocalHistory after = history_of("poster.txt");
  ASSERT_EQ(after.versions.size(), before.versions.size() + 1) << "only the restored working file is recorded";
  // "risk_checkpoint" is the reason a backup is recorded with, as the second half of the test
  // shows, so its absence proves that none was made.
  for (const auto& v : after.versions) EXPECT_NE(v.reason, "risk_checkpoint") << v.id;
  EXPECT_EQ(after.active_branch_id, before.active_branch_id);
  EXPECT_EQ(after.branches.size(), before.branches.size());

  // Work that no version holds is kept before it is replaced.
  testing::put(folder_.path() / "poster.txt", "unsaved third draft");
  // Now the working file differs from the newest version, so a backup has to be recorded before
  // "second draft" replaces it.
  const json again = ok("restore_local_history_version", {{"driveId", drive_}, {"fileName", "poster.txt"},
                                                          {"versionId", second}, {"mode", "overwrite"}});
  ASSERT_TRUE(again["backupVersionId"].is_string()) << again;
  const history::LocalHistory last = history_of("poster.txt");
  const auto* backup = version_in(last, again["backupVersionId"].get<std::string>());
  ASSERT_NE(backup, nullptr);
  EXPECT_EQ(backup->reason, "risk_checkpoint");
  // Two more versions this time, the backup and the restored file: the history grows from 2 to 3
  // with the first restore and from 3 to 5 with this one.
  EXPECT_EQ(last.versions.size(), after.versions.size() + 2);
}

// An overwrite whose working file cannot be read (its backup refused) records nothing:
// no backup version, no restored version, no restore in the activity log, and leaves
// no temporary file beside the working file.
TEST_F(RestoreCommandsTest, ARefusedOverwriteRecordsNothing) {
  // The link case points here. The file exists and is readable, so that refusal is due to the link
  // and not to a missing target.
  testing::TempFolder elsewhere;
  testing::put(elsewhere.path() / "real.psd", "bytes the link points at");
  // Pairs a way of making the working file unreadable with the code expected for it: a file that
  // cannot be opened fails in the backup, while a link is refused as a path.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make_unreadable;
    std::string code;
    bool needs_non_root = false;
  };
  const Case cases[] = {
      {"unreadable to its owner", [](const fs::path& at) { fs::permissions(at, fs::perms::none); },
       "restore_backup_failed", true},
      {"replaced by a link",
       [&](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink(elsewhere.path() / "real.psd", at);
       },
       "invalid_path"},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_non_root && ::geteuid() == 0) {
      skipped = true;  // the owner's mode bits do not stop root
      continue;
    }
    // The length of the case name makes the file name, "art 23.psd" and "art 18.psd", so the cases
    // have separate histories. A new case needs a name of another length.
    const std::string file = "art " + std::to_string(c.name.size()) + ".psd";
    const std::string old_id = capture(file, "first draft");
    capture(file, "second draft");
    // Comes after both captures, since a capture has to read the file.
    c.make_unreadable(folder_.path() / file);
    const auto names_before = folder_names();
    const size_t versions_before = history_of(file).versions.size();
    // Taken after the captures, so entries they may have logged are part of the number and a later
    // difference is due to the restore.
    const size_t activity_before = activity_log_list(root_.path(), 500)->size();

    EXPECT_EQ(rejected("restore_local_history_version",
                       {{"driveId", drive_}, {"fileName", file}, {"versionId", old_id}, {"mode", "overwrite"}}),
              c.code);

    EXPECT_EQ(history_of(file).versions.size(), versions_before);
    EXPECT_EQ(folder_names(), names_before);
    auto log = activity_log_list(root_.path(), 500);
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log->size(), activity_before);
    // Looks through the whole log, which is possible because no restore in this test is meant to
    // succeed.
    for (const auto& entry : *log) EXPECT_NE(entry.kind, "history.restore");
  }
  // Skipping at the end rather than inside the loop lets the link case run for root as well.
  if (skipped) GTEST_SKIP() << "a file its owner may not read is readable to root";
}

// A copy restored while the working file is a link is a new file, not the working
// file moved: the working file keeps its whole history and the copy gets its own.
// A restored file keeps the working file's mode, over it or beside it: a file only its
// owner may read does not come back readable by everyone.
TEST_F(RestoreCommandsTest, ARestoredFileKeepsTheWorkingFilesMode) {
  // The 0640 row shows that the mode is taken from the working file: a fixed 0600 would satisfy
  // the two rows before it.
  const struct {
    std::string mode;
    fs::perms perms;
  } cases[] = {
      {"overwrite", fs::perms::owner_read | fs::perms::owner_write},
      {"new_file", fs::perms::owner_read | fs::perms::owner_write},
      {"overwrite", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "private " + std::to_string(++n) + ".txt";
    SCOPED_TRACE(file + " " + c.mode);
    const std::string first = capture(file, "first private words");
    capture(file, "second private words");
    // Set after both captures, so the mode to be kept is the one the file has at the time of the
    // restore, not the one it was captured with.
    fs::permissions(folder_.path() / file, c.perms);

    json reply = ok("restore_local_history_version",
                    {{"driveId", drive_}, {"fileName", file}, {"versionId", first}, {"mode", c.mode}});
    const fs::path restored = reply["restoredPath"].get<std::string>();
    EXPECT_EQ(testing::slurp(restored), "first private words");
    EXPECT_EQ(fs::status(restored).permissions(), c.perms);
    // For an overwrite this is the same path as above; for a copy it checks that the working
    // file's own mode was left alone.
    EXPECT_EQ(fs::status(folder_.path() / file).permissions(), c.perms);
  }
}

// What captures and restores make in the data root and the history store (folders,
// snapshots, delta manifests and chunks, documents, the index and the archive) is
// private to the user, whatever the umask lets through.
TEST_F(RestoreCommandsTest, TheHistoryStoreIsPrivateToTheUser) {
  // With this mask, files made with the usual defaults come out as 0644 and folders as 0755. The
  // private modes expected below therefore have to be asked for by the code that creates them. The
  // mask belongs to the whole process, so the old one is put back after the walk.
  const mode_t umask_before = ::umask(022);
  ASSERT_TRUE(app_preferences_update(env_.state->root, [](AppPreferences& p) {
                // 1048576 bytes are 1 MiB: the notes stay below it and are stored whole, while
                // scene.psd lies above it and takes the delta path.
                p.delta.min_file_bytes = 1048576;
                p.delta.full_snapshot_every_n_versions = 0;
                p.delta.chunking_mode = "fixed_4m";
                return true;
              }).ok());
  const std::string first = capture("notes.txt", "private notes");
  capture("notes.txt", "more private notes");
  // 4 MiB and 77 bytes, so pieces of a fixed 4 MiB give one full chunk and a short second one.
  capture("scene.psd", testing::chunk_test_seeded_bytes(11, (4u << 20) + 77));
  // Run before the walk so that what a restore with a backup writes to the store is examined too.
  ok("restore_local_history_version",
     {{"driveId", drive_}, {"fileName", "notes.txt"}, {"versionId", first}, {"mode", "overwrite"}});

  size_t folders = 0;
  size_t files = 0;
  bool saw_manifest = false;
  for (const auto& e : fs::recursive_directory_iterator(env_.state->root)) {
    // Reads the entry itself without following a link, so a link's target is not judged as part of
    // the store.
    const auto st = e.symlink_status();
    // fs::perms::all covers the nine read, write and execute bits; set-user, set-group and sticky
    // bits are left out of the comparison.
    const auto perms = st.permissions() & fs::perms::all;
    const std::string shown = e.path().lexically_relative(env_.state->root).string();
    if (fs::is_directory(st)) {
      ++folders;
      // owner_all is 0700. A folder needs the execute bit to be entered, which is why folders and
      // files have different expectations.
      EXPECT_EQ(perms, fs::perms::owner_all) << shown;
    } else if (fs::is_regular_file(st)) {
      ++files;
      if (shown.ends_with(".manifest.json")) saw_manifest = true;
      EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << shown;
    }
  }
  ::umask(umask_before);
  // Guards against passing on an almost empty tree, where the loop would have little or nothing to
  // check.
  EXPECT_GT(folders, 3u);
  EXPECT_GT(files, 5u);
  EXPECT_TRUE(saw_manifest) << "the large file was stored as a delta";
}

TEST_F(RestoreCommandsTest, ACopyRestoredBesideALinkedWorkingFileIsNotTakenForItsMove) {
  // With the relink in place, a new file appearing while the old one is gone could be taken for a
  // move; without it this test would have nothing to rule out.
  watch::install_file_identity_relink(*env_.state->services);  // as the program's start-up does
  const std::string first = capture("doc.txt", "first words");
  capture("doc.txt", "second words");
  testing::TempFolder elsewhere;
  testing::put(elsewhere.path() / "doc.txt", "the link's own file");
  // The regular file goes first because create_symlink fails when the path is already taken.
  fs::remove(folder_.path() / "doc.txt");
  fs::create_symlink(elsewhere.path() / "doc.txt", folder_.path() / "doc.txt");

  json copy = ok("restore_local_history_version",
                 {{"driveId", drive_}, {"fileName", "doc.txt"}, {"versionId", first}, {"mode", "new_file"}});
  const fs::path restored = copy["restoredPath"].get<std::string>();
  EXPECT_EQ(testing::slurp(restored), "first words");
  EXPECT_TRUE(copy["backupVersionId"].is_null()) << "a link is never read";

  const auto doc = history_of("doc.txt");
  // The two captures and nothing else: the copy neither took this history over nor added to it.
  ASSERT_EQ(doc.versions.size(), 2u);
  EXPECT_NE(version_in(doc, first), nullptr);
  // The copy lies at the top of the drive folder, so its file name alone is its key.
  const auto own = history_of(restored.filename().string());
  ASSERT_EQ(own.versions.size(), 1u);
  // The detail text carries the id of the source version, which ties the copy's separate history
  // back to the version it came from.
  EXPECT_EQ(own.versions[0].risk_detail, "복구한 버전(" + first + ")에서 새 파일로 저장했어요.");
}

// A restore is one write of the restored file's history: its document is read once,
// from finding the version through the backup to the recorded, attached working file.
// The restored copy's own history is new, so there is nothing more to read.
TEST_F(RestoreCommandsTest, ARestoreParsesTheFilesHistoryOnce) {
  const std::string first = capture("art.psd", "first draft");
  capture("art.psd", "second draft");
  // An error becomes text in angle brackets, so a failed comparison shows the reason instead of
  // stopping at an empty result.
  auto content_of = [&](const history::LocalHistoryVersion& v) {
    auto bytes = history::materialize_version_in_memory(env_.state->root, {}, {v.snapshot_rel, v.storage_pool_id});
    return bytes.ok() ? *bytes : "<" + bytes.error().message + ">";
  };
  for (const std::string mode : {"new_file", "overwrite"}) {
    SCOPED_TRACE(mode);
    // The text differs for each mode, and no version holds it, so the overwrite cannot reuse an
    // existing version as its backup and has to record one.
    const std::string unsaved = "unsaved work before the " + mode;
    testing::put(folder_.path() / "art.psd", unsaved);
    clock_->set_wall_ms(clock_ms_ += 1000);
    std::set<std::string> known;
    // Remembers the ids from before the restore; whatever is not in this set afterwards was added
    // by it.
    for (const auto& v : history_of("art.psd").versions) known.insert(v.id);

    // Read after history_of has loaded the document, so that load does not count towards the
    // difference.
    const uint64_t before = history::local_history_parses_on_this_thread();
    // Calls the function directly rather than through the dispatcher: the counter belongs to the
    // calling thread, and the result's typed fields are needed below.
    auto restored = history_commands::restore_local_history_version(*env_.state, drive_, "art.psd", first, mode);
    // Compared before any further history_of call, which would load the document again and could
    // raise the counter.
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(testing::slurp(restored->restored_path), "first draft");

    const auto doc = history_of("art.psd");
    std::vector<const history::LocalHistoryVersion*> added;
    // The collected pointers lead into `doc`, which lives until the end of this round.
    for (const auto& v : doc.versions)
      if (!known.count(v.id)) added.push_back(&v);
    if (mode == "new_file") {
      // The copy leaves the file and its history as they were.
      EXPECT_FALSE(restored->backup_version_id.has_value());
      EXPECT_TRUE(added.empty());
      EXPECT_EQ(testing::slurp(folder_.path() / "art.psd"), unsaved);
      // The copy's history is found under its generated name, so the path in the reply is also
      // what leads to its key.
      const auto copy = history_of(fs::path(restored->restored_path).filename().string());
      ASSERT_EQ(copy.versions.size(), 1u);
      EXPECT_EQ(content_of(copy.versions[0]), "first draft");
      // What follows concerns the backup and the new version of an overwrite, neither of which a
      // copy adds to this history.
      continue;
    }
    ASSERT_TRUE(restored->backup_version_id.has_value());
    const auto* backup = version_in(doc, *restored->backup_version_id);
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(content_of(*backup), unsaved);
    // The reply gives the backup's own time, so the page can name it.
    EXPECT_EQ(restored->backup_timestamp_ms, std::optional<uint64_t>(backup->timestamp_ms));
    // And the time the file it kept was saved, which the page shows it at.
    ASSERT_NE(backup->saved_at_ms, 0u);
    // Separate from the backup's own timestamp: one tells when the version was recorded, the other
    // when the file it keeps was saved.
    EXPECT_EQ(restored->backup_saved_at_ms, std::optional<uint64_t>(backup->saved_at_ms));
    // One is the backup of the unsaved work, the other the restored working file.
    ASSERT_EQ(added.size(), 2u);
    // Picks the version that is not the backup, without relying on the order in which the document
    // keeps the two.
    const auto* working = added[0] == backup ? added[1] : added[0];
    EXPECT_EQ(content_of(*working), "first draft");
    // The parent is the version that was restored, not the backup recorded just before it, so the
    // history shows where the content came from.
    EXPECT_EQ(working->parent_ids, std::vector<std::string>{first});
    EXPECT_EQ(working->commit_kind.value_or(""), "snapshot");
    auto index = history::history_index_load(env_.state->root);
    ASSERT_TRUE(index.ok());
    // The restored version also has to reach the index of recent files, which is stored apart from
    // the file's own history.
    EXPECT_TRUE(std::any_of(index->recent.begin(), index->recent.end(),
                            [&](const auto& item) { return item.id == working->id; }));
  }
}

TEST_F(RestoreCommandsTest, CopiesInOneMillisecondTakeCountersAndNeverReplaceAFileAfterTheLast) {
  const std::string id = capture("notes.txt", "v1");
  // The time in a copy's name is local time, so a fixed zone is needed before exact names can be
  // expected.
  const testing::ScopedTimeZone utc("UTC0");
  // 1'800'000'000 seconds are 2027-01-15 08:00:00 in UTC. The clock stays there for the rest of
  // the test, so every restore wants the same name.
  clock_->set_wall_ms(1'800'000'000'000);
  const json args = {{"driveId", drive_}, {"fileName", "notes.txt"}, {"versionId", id}};
  // Neither request names a mode, so both make copies; the second finds the plain name taken and
  // goes on to the counter 2.
  const fs::path first = ok("restore_local_history_version", args)["restoredPath"].get<std::string>();
  const fs::path second = ok("restore_local_history_version", args)["restoredPath"].get<std::string>();
  EXPECT_EQ(first, folder_.path() / "notes (복구됨 2027-01-15 08.00).txt");
  EXPECT_EQ(second, folder_.path() / "notes (복구됨 2027-01-15 08.00) 2.txt");
  EXPECT_EQ(testing::slurp(second), "v1");

  // Together with the two copies above, these 48 files occupy the plain name and the counters 2 to
  // 50, which are all the names a restore tries.
  for (int n = 3; n <= 50; ++n) {
    testing::put(folder_.path() / ("notes (복구됨 2027-01-15 08.00) " + std::to_string(n) + ".txt"), "mine");
  }
  const auto names_before = folder_names();
  // The refusal comes instead of a counter 51 or of replacing one of the files.
  EXPECT_EQ(rejected("restore_local_history_version", args), "restore_copy_names_exhausted");
  EXPECT_EQ(folder_names(), names_before);
  // The last candidate is the one a loop that stops one step late would write over, so its content
  // is checked by itself.
  EXPECT_EQ(testing::slurp(folder_.path() / "notes (복구됨 2027-01-15 08.00) 50.txt"), "mine");
}

TEST_F(RestoreCommandsTest, RefusedInputsAndUnknownDrivesChangeNothing) {
  const std::string id = capture("a.txt", "v1");
  // A registered drive that is neither local nor given a mount path, so there is no folder to
  // restore into.
  const std::string share = ok("add_drive", {{"newDrive", {{"name", "Share"}, {"type", "smb"}}}})["id"];
  struct Case {
    json args;
    std::string code;
  };
  // The first four rows are refused for the input itself: an unknown mode, a blank name, a version
  // id that is not an id, and a name that climbs out of the drive. The others are well formed but
  // lead to nothing usable. The drive rows ask for "nowhere.txt" because a version of an
  // unregistered drive can be restored into a local folder that holds its file; "a.txt" would be
  // found in this one.
  const std::vector<Case> cases = {
      {{{"driveId", drive_}, {"fileName", "a.txt"}, {"versionId", id}, {"mode", "replace"}}, "invalid_input"},
      {{{"driveId", drive_}, {"fileName", "  "}, {"versionId", id}}, "invalid_input"},
      {{{"driveId", drive_}, {"fileName", "a.txt"}, {"versionId", "path:/etc"}}, "invalid_input"},
      {{{"driveId", drive_}, {"fileName", "../a.txt"}, {"versionId", id}}, "invalid_path"},
      {{{"driveId", drive_}, {"fileName", "a.txt"}, {"versionId", "ev_missing"}}, "version_not_found"},
      {{{"driveId", "drive_local_gone"}, {"fileName", "nowhere.txt"}, {"versionId", id}}, "drive_not_found"},
      {{{"driveId", share}, {"fileName", "nowhere.txt"}, {"versionId", id}}, "restore_not_supported"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("restore_local_history_version", c.args), c.code) << c.args.dump();
  }
  // One check after the loop is enough: a copy or temporary left by any of the rows would still be
  // there.
  EXPECT_EQ(folder_names(), std::vector<std::string>{"a.txt"});
}

TEST_F(RestoreCommandsTest, AnInjectedVersionJoinsTheActiveBranchWithItsHeadAndSourceAsParents) {
  const std::string base = capture("scene.psd", "base");
  history::VersionPatch summary;
  // Tabs, line breaks and outer spaces are put in on purpose; the label made from this summary
  // later has to be a single clean line.
  summary.summary = "  Color\tfix for\n the evening sky and the far hills  ";
  ASSERT_TRUE(history::history_version_patch_core(*env_.state, drive_, "scene.psd", base, summary, std::nullopt).ok());
  // Starts the branch at the first version, so the source of the later injection and the head of
  // the branch are different versions.
  auto branch = history::history_branch_create_core(*env_.state, drive_, "scene.psd", base, "take/42", true,
                                                    std::nullopt);
  ASSERT_TRUE(branch.ok()) << branch.error().message;
  // This capture gives the new branch a head of its own.
  const std::string head = capture("scene.psd", "take work");
  const auto before = history_of("scene.psd");
  const auto* head_version = version_in(before, head);
  ASSERT_NE(head_version, nullptr);
  // Establishes the starting point: without the capture on "take/42", the branch and parent checks
  // below would say nothing.
  ASSERT_EQ(head_version->branch_id.value_or(""), "take/42");

  // The source lies on the main line while "take/42" is active, so the content is carried from one
  // branch to another.
  json item = ok("history_inject_version", {{"driveId", drive_}, {"fileName", "scene.psd"}, {"sourceVersionId", base}});
  const std::string id = item["id"];
  const auto doc = history_of("scene.psd");
  const auto* injected = version_in(doc, id);
  ASSERT_NE(injected, nullptr);
  EXPECT_EQ(injected->branch_id.value_or(""), "take/42");
  // The order matters: the branch's previous head comes first and the injected source second, as
  // with the parents of a merge.
  EXPECT_EQ(injected->parent_ids, (std::vector<std::string>{head, base}));
  EXPECT_EQ(injected->commit_kind.value_or(""), "inject");
  // The label is the summary with its white space collapsed, cut after 31 characters.
  const std::string message = "기본 흐름의 버전 \"Color fix for the evening sky a...\"을 작업안 42에 가져와 반영했어요.";
  // Collapsed, the summary reads "Color fix for the evening sky and the far hills". Its words up
  // to "sky" take 29 characters, and a space and the "a" of "and" make 31, so the cut falls inside
  // a word. The branch "take/42" appears in the message by its number.
  EXPECT_EQ(injected->summary.value_or(""), message);
  EXPECT_EQ(injected->risk_detail, message);
  EXPECT_EQ(injected->reason, "manual_backup");
  // Reads the content back from the store, because the reply describes the new version but does
  // not show which bytes it holds.
  auto content = history::materialize_version_in_memory(env_.state->root, {}, {injected->snapshot_rel,
                                                                               injected->storage_pool_id});
  ASSERT_TRUE(content.ok()) << content.error().message;
  EXPECT_EQ(*content, "base");
  // Injecting adds to the history alone; the file on the disk keeps the work of the branch.
  EXPECT_EQ(testing::slurp(folder_.path() / "scene.psd"), "take work");
  EXPECT_EQ(own_private_temp_files("kelvon-inject"), std::vector<fs::path>{});

  const size_t versions = doc.versions.size();
  // Neither id belongs to a version of this file, so both get the same answer, even though the
  // first one looks like a name with a special role.
  for (const std::string missing : {"live_guard_slot", "ev_not_here"}) {
    EXPECT_EQ(rejected("history_inject_version",
                       {{"driveId", drive_}, {"fileName", "scene.psd"}, {"sourceVersionId", missing}}),
              "version_not_found");
  }
  EXPECT_EQ(history_of("scene.psd").versions.size(), versions);
}

TEST_F(RestoreCommandsTest, AVersionWhoseContentIsGoneLeavesNoTemporaryFileAnywhere) {
  const std::string id = capture("cover.psd", "cover v1");
  // No version holds this text, so an overwrite would have to back it up; the unchanged version
  // count at the end shows that the missing snapshot stopped it before that.
  testing::put(folder_.path() / "cover.psd", "cover now");
  const auto doc = history_of("cover.psd");
  const auto* v = version_in(doc, id);
  ASSERT_NE(v, nullptr);
  // The version stores its snapshot path relative to the data root, so it has to be resolved
  // before the file can be touched.
  auto stored = resolve_data_path(env_.state->root, v->snapshot_rel);
  ASSERT_TRUE(stored.ok());
  // fs::remove returns false when there was nothing to delete, so the assertion also proves that
  // the snapshot existed until now.
  ASSERT_TRUE(fs::remove(*stored));

  for (const std::string mode : {"overwrite", "new_file"}) {
    EXPECT_EQ(rejected("restore_local_history_version",
                       {{"driveId", drive_}, {"fileName", "cover.psd"}, {"versionId", id}, {"mode", mode}}),
              "snapshot_file_missing");
  }
  // An injection reads the same stored content and has to give the same code as the restores.
  EXPECT_EQ(rejected("history_inject_version", {{"driveId", drive_}, {"fileName", "cover.psd"}, {"sourceVersionId", id}}),
            "snapshot_file_missing");
  EXPECT_EQ(folder_names(), std::vector<std::string>{"cover.psd"});
  EXPECT_EQ(testing::slurp(folder_.path() / "cover.psd"), "cover now");
  EXPECT_EQ(history_of("cover.psd").versions.size(), doc.versions.size());
  // The shorter prefix takes in the temporaries of injections as well as others that start with
  // "kelvon-".
  EXPECT_EQ(own_private_temp_files("kelvon-"), std::vector<fs::path>{});
}

// A version the cloud spill-over brought back whose file is gone from its folder (its
// cloud copy was deleted when it came back) says so, never that the version is not found.
TEST_F(RestoreCommandsTest, ABroughtBackVersionWhoseFileIsGoneSaysSo) {
  const std::string id = capture("poster.psd", "poster v1");
  testing::put(folder_.path() / "poster.psd", "poster now");
  std::string rel;
  {
    // The block ends the life of this writable history before the restores below open the same
    // document.
    auto history = history::FileHistory::open_for_write(*env_.state, drive_, history::FileKey::of("poster.psd"));
    ASSERT_TRUE(history.ok());
    // edit() gives access to the loaded document, so the loop changes the versions in place;
    // commit() is what stores the change.
    for (auto& v : history->edit().versions) {
      if (v.id != id) continue;
      v.storage_pool_id = std::string("cloud_spillover");  // the spill-over folder: the history root here
      // Kept for use after the block, when the version it comes from can no longer be reached.
      rel = v.snapshot_rel;
    }
    ASSERT_TRUE(history->commit(history::load_history_storage_pools_config(env_.state->root)).ok());
  }
  auto stored = resolve_data_path(env_.state->root, rel);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(fs::remove(*stored));
  // Apart from the storage pool, this is the situation that gives "snapshot_file_missing" for an
  // ordinary version; the pool alone decides which code the user sees.
  for (const std::string mode : {"overwrite", "new_file"}) {
    EXPECT_EQ(rejected("restore_local_history_version",
                       {{"driveId", drive_}, {"fileName", "poster.psd"}, {"versionId", id}, {"mode", mode}}),
              "spillover_copy_missing");
  }
  EXPECT_EQ(testing::slurp(folder_.path() / "poster.psd"), "poster now");
}

// The operations of the "history.version_content_check_failed" entries about
// `version_id`, sorted; each entry's errorCode is checked on the way.
std::vector<std::string> content_check_failures(const fs::path& root, const std::string& version_id) {
  // Repeated operations are kept, so the result also tells how often a check failed and not just
  // where.
  std::vector<std::string> operations;
  auto items = activity_log_list(root, 600);
  EXPECT_TRUE(items.ok());
  // EXPECT_TRUE lets the function go on after a failure, so the result is tested again before it
  // is dereferenced.
  if (!items.ok()) return operations;
  for (const auto& item : *items) {
    // Several versions can have entries of this kind in one log, so the version id has to match as
    // well.
    if (item.kind != "history.version_content_check_failed" || item.meta.value("versionId", "") != version_id) {
      continue;
    }
    EXPECT_EQ(item.meta.value("errorCode", ""), "version_content_corrupt");
    operations.push_back(item.meta.value("operation", ""));
  }
  // Frees the callers from the order in which the log returns its entries.
  std::sort(operations.begin(), operations.end());
  return operations;
}

TEST_F(RestoreCommandsTest, StoredBytesThatAreNotTheVersionsContentAreRefusedLoggedAndWriteNothing) {
  // Files of 1 MiB and more are stored as deltas of fixed 4 MiB pieces.
  ASSERT_TRUE(app_preferences_update(env_.state->root, [](AppPreferences& p) {
                p.delta.min_file_bytes = 1048576;
                p.delta.full_snapshot_every_n_versions = 0;
                p.delta.chunking_mode = "fixed_4m";
                return true;
              }).ok());
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    bool delta;
  };
  // One case for each form of storage. The content of the second is 333 bytes longer than 4 MiB,
  // which makes the two chunks that the swap needs.
  const std::vector<Case> cases = {
      {"a full snapshot replaced by other bytes of its length", "cover.txt", "cover, first take", false},
      {"a delta manifest with two chunks swapped and its id recomputed", "scene.psd",
       testing::chunk_test_seeded_bytes(7, (4u << 20) + 333), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored intact first, so the recorded hash is that of the real content and the stored bytes
    // are what changes.
    const std::string id = capture(c.file, c.content);
    // Differs from every version, so an overwrite that got as far as its backup would add a
    // version and show up in the count below.
    testing::put(folder_.path() / c.file, "work in progress");
    const auto doc = history_of(c.file);
    const auto* v = version_in(doc, id);
    ASSERT_NE(v, nullptr);
    // A version without a hash is restored unverified, so the refusals below depend on this one
    // having been recorded.
    ASSERT_TRUE(v->content_hash.has_value());
    // Makes sure that the content really took the form of storage the case is about; a change in
    // the thresholds would otherwise turn it into the other case unnoticed.
    ASSERT_EQ(v->snapshot_rel.ends_with(".manifest.json"), c.delta) << v->snapshot_rel;
    auto stored = resolve_data_path(env_.state->root, v->snapshot_rel);
    ASSERT_TRUE(stored.ok());
    if (c.delta) {
      // The manifest's id fits its changed list and the chunks themselves are untouched, so the
      // wrong order is seen only when the whole content is compared with the version's hash.
      ASSERT_TRUE(testing::swap_first_two_manifest_chunks(*stored));
    } else {
      // The text written backwards has the same length and other bytes, so a comparison of sizes
      // would not notice the change.
      testing::put(*stored, std::string(c.content.rbegin(), c.content.rend()));
    }
    const auto names = folder_names();

    for (const std::string mode : {"overwrite", "new_file"}) {
      EXPECT_EQ(rejected("restore_local_history_version",
                         {{"driveId", drive_}, {"fileName", c.file}, {"versionId", id}, {"mode", mode}}),
                "version_content_corrupt")
          << mode;
    }
    // The injection is refused with the same code, since it must not record the altered bytes as a
    // new version.
    EXPECT_EQ(rejected("history_inject_version", {{"driveId", drive_}, {"fileName", c.file}, {"sourceVersionId", id}}),
              "version_content_corrupt");

    EXPECT_EQ(testing::slurp(folder_.path() / c.file), "work in progress");
    EXPECT_EQ(folder_names(), names);  // no restored copy, no temporary file
    EXPECT_EQ(own_private_temp_files("kelvon-"), std::vector<fs::path>{});
    EXPECT_EQ(history_of(c.file).versions.size(), doc.versions.size());  // no backup, no injected version
    // Every attempt logs its own entry: two restores, one for each mode, and one injection, in
    // sorted order.
    EXPECT_EQ(content_check_failures(env_.state->root, id), (std::vector<std::string>{"inject", "restore", "restore"}));
  }
}

TEST_F(RestoreCommandsTest, AVersionStoredWithoutAHashIsRestoredUnverified) {
  const std::string id = capture("plain.txt", "plain, first take");
  testing::put(folder_.path() / "plain.txt", "plain now");
  fs::path document;
  // Called for the path it puts into `document`; the file is then edited as plain JSON.
  ASSERT_TRUE(history::local_history_load(env_.state->root, drive_, "plain.txt", document).ok());
  json text = json::parse(testing::slurp(document));
  // Removes the key altogether instead of emptying it, which is how a version without a recorded
  // hash looks when it is read back.
  for (auto& v : text["versions"]) v.erase("contentHash");
  testing::put(document, text.dump());
  const auto doc = history_of("plain.txt");
  const auto* v = version_in(doc, id);
  ASSERT_NE(v, nullptr);
  // Confirms that the edit took effect and that loading does not fill the hash in again; otherwise
  // the restore would be a verified one.
  ASSERT_FALSE(v->content_hash.has_value());

  json copy = ok("restore_local_history_version", {{"driveId", drive_}, {"fileName", "plain.txt"}, {"versionId", id}});
  EXPECT_EQ(testing::slurp(copy["restoredPath"].get<std::string>()), "plain, first take");
  // Having no hash is not a failed check, so nothing about this version is logged as corrupt.
  EXPECT_EQ(content_check_failures(env_.state->root, id), std::vector<std::string>{});
}

TEST_F(RestoreCommandsTest, AFileWhoseNameIsNotUtf8IsRestoredOverItselfByItsKey) {
  // Two names that differ only in a byte that is not UTF-8: each its own history.
  const std::string ff = "x\xFF.txt";
  const std::string fe = "x\xFE.txt";
  // Key and disk name are different strings here: commands and JSON carry the key, while file
  // access uses the raw bytes.
  const std::string ff_key = history::FileKey::from_disk_name(ff)->str();
  const std::string fe_key = history::FileKey::from_disk_name(fe)->str();
  testing::put(folder_.path() / ff, "ff first");
  clock_->set_wall_ms(clock_ms_ += 1000);
  // Built by hand because capture() uses one string for both roles, and here the key must not be
  // used as the path.
  auto first = capture::record_local_version(
      *env_.state, capture::RecordVersionRequest{drive_, ff_key, "manual_backup", folder_.path() / ff});
  ASSERT_TRUE(first.ok()) << first.error().message;
  testing::put(folder_.path() / fe, "fe only");
  clock_->set_wall_ms(clock_ms_ += 1000);
  ASSERT_TRUE(capture::record_local_version(
                  *env_.state, capture::RecordVersionRequest{drive_, fe_key, "manual_backup", folder_.path() / fe})
                  .ok());
  testing::put(folder_.path() / ff, "ff changed");

  // The request names the file by its key alone, so the command has to turn the key back into the
  // bytes of the name on disk.
  ok("restore_local_history_version",
     {{"driveId", drive_}, {"fileName", ff_key}, {"versionId", first->item.id}, {"mode", "overwrite"}});
  EXPECT_EQ(testing::slurp(folder_.path() / ff), "ff first");
  // If the two names shared a key or a path, this restore would have changed the other file.
  EXPECT_EQ(testing::slurp(folder_.path() / fe), "fe only");
  EXPECT_FALSE(fs::exists(folder_.path() / ff_key)) << "the escaped key is not a file name";
  EXPECT_EQ(history_of(fe_key).versions.size(), 1u);
}

TEST_F(RestoreCommandsTest, AVersionOfAnUnregisteredDriveFindsTheFolderThatHoldsItsFile) {
  // Versions recorded while the drive was registered under another id.
  const std::string retired = "drive_local_retired";
  testing::put(folder_.path() / "keep.txt", "keep v1");
  // The id is not registered at any point in this test. The request states the source path itself,
  // so recording does not need the drive's folder.
  capture::RecordVersionRequest request{retired, "keep.txt", "manual_backup", folder_.path() / "keep.txt"};
  auto recorded = capture::record_local_version(*env_.state, request);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  // With no registered drive behind the id, the restore has to work out the folder from the file
  // name.
  const json args = {{"driveId", retired}, {"fileName", "keep.txt"}, {"versionId", recorded->item.id}};

  // The only local drive folder that holds the file.
  const fs::path first = ok("restore_local_history_version", args)["restoredPath"].get<std::string>();
  EXPECT_EQ(first.parent_path(), folder_.path());
  EXPECT_EQ(testing::slurp(first), "keep v1");

  // A second folder holding it too: the folder the earlier restore wrote into wins.
  testing::TempFolder other;
  // Now two registered folders hold a "keep.txt", so the name alone no longer decides which one is
  // meant.
  testing::put(other.path() / "keep.txt", "elsewhere");
  ok("add_drive", {{"newDrive", {{"name", "Other"}, {"type", "local"}, {"localMountPath", other.path().string()}}}});
  clock_->set_wall_ms(clock_ms_ += 1000);
  const fs::path second = ok("restore_local_history_version", args)["restoredPath"].get<std::string>();
  // The earlier restore settles the choice, so repeated restores of one file do not scatter over
  // several folders.
  EXPECT_EQ(second.parent_path(), folder_.path());
  // The first copy is still there, so the second needs another name in the same folder.
  EXPECT_NE(second, first);
}

// The kinds of the activity entries about `file`.
std::vector<std::string> activity_kinds_for(const fs::path& root, const std::string& file) {
  std::vector<std::string> kinds;
  auto items = activity_log_list(root, 600);
  EXPECT_TRUE(items.ok());
  if (!items.ok()) return kinds;
  for (const auto& item : *items) {
    // value() throws on JSON that is not an object, so the type is tested before the name is read.
    if (item.meta.is_object() && item.meta.value("fileName", "") == file) kinds.push_back(item.kind);
  }
  return kinds;
}

// A folder outside the drive folder that links point into, with a file of its own.
class RestoreThroughLinksTest : public RestoreCommandsTest {
 protected:
  // The file is called "passwd" so that a drive path ending in that name reaches an existing file
  // once its folder is a link to this one.
  RestoreThroughLinksTest() { testing::put(outside_.path() / "passwd", "root:x:0:0"); }

  // The state that must not change when a restore is refused.
  struct Kept {
    // The trees are compared as whole maps, so an added, removed or changed file on either side
    // shows up.
    std::map<std::string, std::string> outside, drive;
    size_t versions = 0;
    std::vector<std::string> activity;
  };
  // Call this right before the refused command; versions or entries made between the two would be
  // counted as its doing.
  Kept kept(const std::string& file) {
    return {testing::tree_of(outside_.path()), testing::tree_of(folder_.path()), history_of(file).versions.size(),
            activity_kinds_for(env_.state->root, file)};
  }
  // Takes the same measurements again and compares them one by one, so a failure tells which kind
  // of state has changed.
  void expect_kept(const Kept& before, const std::string& file) {
    EXPECT_EQ(testing::tree_of(outside_.path()), before.outside);
    EXPECT_EQ(testing::tree_of(folder_.path()), before.drive);
    EXPECT_EQ(history_of(file).versions.size(), before.versions);  // no backup version
    EXPECT_EQ(activity_kinds_for(env_.state->root, file), before.activity);  // no history.restore
  }

  testing::TempFolder outside_;
};

TEST_F(RestoreThroughLinksTest, ALinkOnTheWayToTheFileIsRefusedAndNothingIsWrittenOrRecorded) {
  // Both versions are captured while "conf" is still a real folder; once it is a link, captures
  // are refused as well.
  const std::string id = capture("conf/passwd", "mine, first");
  capture("conf/passwd", "mine, second");
  // The drive's folder "conf" becomes a link to a folder outside the drive folder.
  fs::rename(folder_.path() / "conf", folder_.path() / "conf-before");
  // From here on "conf/passwd" names the outside file, so following the link would read or replace
  // that one.
  fs::create_symlink(outside_.path(), folder_.path() / "conf");
  struct Case {
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {"restore_local_history_version",
       {{"driveId", drive_}, {"fileName", "conf/passwd"}, {"versionId", id}, {"mode", "overwrite"}}},
      {"restore_local_history_version",
       {{"driveId", drive_}, {"fileName", "conf/passwd"}, {"versionId", id}, {"mode", "new_file"}}},
      {"history_create_user_checkpoint", {{"driveId", drive_}, {"fileName", "conf/passwd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Measured anew for each command, so a change made by one is not blamed on the next.
    const Kept before = kept("conf/passwd");
    // The copy and the checkpoint are refused like the overwrite: the link is in the folder part
    // of the path, so even a new name beside the file would land outside.
    EXPECT_EQ(rejected(c.command, c.args), "invalid_path");
    expect_kept(before, "conf/passwd");
  }
  EXPECT_EQ(testing::slurp(outside_.path() / "passwd"), "root:x:0:0");
}

TEST_F(RestoreThroughLinksTest, AWorkingFileThatIsALinkIsNeverReplacedNorRead) {
  const std::string id = capture("notes.txt", "notes, first");
  fs::remove(folder_.path() / "notes.txt");
  // Here the link is the file itself while its folder is real, which is why the overwrite is
  // refused but a copy beside it is allowed.
  fs::create_symlink(outside_.path() / "passwd", folder_.path() / "notes.txt");

  const Kept before = kept("notes.txt");
  EXPECT_EQ(rejected("restore_local_history_version",
                     {{"driveId", drive_}, {"fileName", "notes.txt"}, {"versionId", id}, {"mode", "overwrite"}}),
            "invalid_path");
  // A checkpoint would read through the link and record the outside file's content under this
  // name, so it is refused too.
  EXPECT_EQ(rejected("history_create_user_checkpoint", {{"driveId", drive_}, {"fileName", "notes.txt"}}),
            "invalid_path");
  expect_kept(before, "notes.txt");

  // A new copy lands beside the link, in the drive folder, and the link's target is not
  // taken for the working file's content.
  json copy = ok("restore_local_history_version",
                 {{"driveId", drive_}, {"fileName", "notes.txt"}, {"versionId", id}, {"mode", "new_file"}});
  // A backup would have to read the working file, which is a link here.
  EXPECT_TRUE(copy["backupVersionId"].is_null());
  const fs::path restored = copy["restoredPath"].get<std::string>();
  EXPECT_EQ(restored.parent_path(), folder_.path());
  EXPECT_EQ(testing::slurp(restored), "notes, first");
  EXPECT_EQ(testing::tree_of(outside_.path()), before.outside);
  EXPECT_EQ(history_of("notes.txt").versions.size(), before.versions);
  // The link has not been replaced by a regular file and still has the same target.
  EXPECT_EQ(fs::read_symlink(folder_.path() / "notes.txt"), outside_.path() / "passwd");
}

TEST_F(RestoreThroughLinksTest, ADriveFolderReplacedByALinkToAnotherFolderIsRefused) {
  const std::string id = capture("poster.psd", "poster, first");
  // Gives the outside folder a file of the same name, so a restore that followed the link would
  // find something to replace.
  testing::put(outside_.path() / "poster.psd", "someone else's poster");
  // The drive's folder is moved away and a link to another folder put in its place.
  const fs::path moved = folder_.path().string() + "-moved";
  // The folder is moved rather than deleted, so it can be put back for the last part of the test.
  fs::rename(folder_.path(), moved);
  fs::create_symlink(outside_.path(), folder_.path());
  for (const std::string mode : {"overwrite", "new_file"}) {
    SCOPED_TRACE(mode);
    // Measured while the link is in place, so both trees are read from the outside folder and any
    // write through the link would show.
    const Kept before = kept("poster.psd");
    EXPECT_EQ(rejected("restore_local_history_version",
                       {{"driveId", drive_}, {"fileName", "poster.psd"}, {"versionId", id}, {"mode", mode}}),
              "invalid_path");
    expect_kept(before, "poster.psd");
  }
  EXPECT_EQ(testing::slurp(outside_.path() / "poster.psd"), "someone else's poster");
  // The real folder back in its place is the drive's folder again.
  fs::remove(folder_.path());
  // The path is free again because removing a link leaves its target alone.
  fs::rename(moved, folder_.path());
  // The refusal is not remembered: once the path is a real folder, the same request succeeds.
  ok("restore_local_history_version",
     {{"driveId", drive_}, {"fileName", "poster.psd"}, {"versionId", id}, {"mode", "overwrite"}});
  EXPECT_EQ(testing::slurp(folder_.path() / "poster.psd"), "poster, first");
}

TEST_F(RestoreThroughLinksTest, RestoresIntoRealFoldersStillWriteWhereTheyDid) {
  // The odd byte is in the folder part, so turning the key back into a path has to work for
  // folders as well as for file names.
  const std::string odd = "deep/x\xFF/odd.txt";  // a folder name that is not UTF-8
  struct Case {
    std::string disk_name;
    std::string mode;
    bool remove_folder;  // the file's folder is gone before the restore: it is made again
  };
  const std::vector<Case> cases = {
      {"top.txt", "overwrite", false},     {"top.txt", "new_file", false},
      {"a/b/c.txt", "overwrite", false},   {"a/b/c.txt", "new_file", false},
      {"gone/inner/d.txt", "overwrite", true}, {odd, "overwrite", false},
      {odd, "new_file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk_name + " " + c.mode);
    // For plain names key and path look alike; for the odd one they differ, so the key goes into
    // requests and the disk name into file access.
    const std::string key = history::FileKey::from_disk_name(c.disk_name)->str();
    testing::put(folder_.path() / c.disk_name, "first of " + c.mode);
    clock_->set_wall_ms(clock_ms_ += 1000);
    auto first = capture::record_local_version(
        *env_.state, capture::RecordVersionRequest{drive_, key, "manual_backup", folder_.path() / c.disk_name});
    ASSERT_TRUE(first.ok()) << first.error().message;
    // Gives an overwrite something to back up and lets a copy show that it left the working file
    // alone.
    testing::put(folder_.path() / c.disk_name, "later work");
    // The first part of the path is the outermost folder: "gone/inner/d.txt" loses "gone" with
    // everything in it, so the restore has to make two folders.
    if (c.remove_folder) fs::remove_all(folder_.path() / fs::path(c.disk_name).begin()->string());
    clock_->set_wall_ms(clock_ms_ += 1000);
    // Loads the log again on each call, so calling it before and after the restore gives two
    // separate counts.
    const auto restores = [&] {
      const auto kinds = activity_kinds_for(env_.state->root, key);
      return std::count(kinds.begin(), kinds.end(), "history.restore");
    };
    const auto restores_before = restores();

    json reply = ok("restore_local_history_version",
                    {{"driveId", drive_}, {"fileName", key}, {"versionId", first->item.id}, {"mode", c.mode}});
    const fs::path working = folder_.path() / c.disk_name;
    if (c.mode == "overwrite") {
      EXPECT_EQ(testing::slurp(working), "first of " + c.mode);
      // JSON text has to be UTF-8, so the path in the reply can be compared directly only when the
      // path is valid UTF-8.
      if (is_valid_utf8(working.string())) {
        EXPECT_EQ(reply["restoredPath"], working.string());
      }
      // The backup is missing exactly in the case whose folder was removed, since no working file
      // was left to keep.
      EXPECT_EQ(reply["backupVersionId"].is_null(), c.remove_folder);
    } else {
      EXPECT_EQ(testing::slurp(working), "later work");
      EXPECT_TRUE(reply["backupVersionId"].is_null()) << "a copy beside the file records nothing on it";
      std::vector<fs::path> copies;
      for (const auto& e : fs::directory_iterator(working.parent_path())) {
        // What remains after the working file and the drive's marker are left out is whatever the
        // restore created.
        if (e.path() != working && e.path().filename() != ".kelvo") copies.push_back(e.path());
      }
      ASSERT_EQ(copies.size(), 1u);  // no temporary file left beside it
      EXPECT_EQ(testing::slurp(copies[0]), "first of " + c.mode);
      if (is_valid_utf8(copies[0].string())) {
        EXPECT_EQ(reply["restoredPath"], copies[0].string());
      }
    }
    // Exactly one entry more: a restore is logged once, whichever mode it used and whether or not
    // it made a backup.
    EXPECT_EQ(restores(), restores_before + 1);
    // The next case may use the same name, as "top.txt" does, and starts by writing the file and
    // its folders again.
    fs::remove_all(folder_.path() / fs::path(c.disk_name).begin()->string());
  }
}

TEST(RestoredCopyName, FollowsTheLocaleAndKeepsTheExtension) {
  testing::TempFolder dir;
  // In this notation the sign is turned round: "KST-9" lies east of UTC, so its local time is UTC
  // plus nine hours.
  const testing::ScopedTimeZone seoul("KST-9");  // nine hours ahead of UTC, no tz database needed
  struct Case {
    std::string file;
    std::string locale;
    std::string expected;
  };
  // "ko" gives the Korean word, while "en" and "en-US" give the English one. Just the last
  // extension moves behind the added text, so "archive.tar.gz" keeps ".tar" in its stem, and
  // "README" gets no dot at its end.
  const std::vector<Case> cases = {
      {"poster.psd", "ko", "poster (복구됨 2026-12-16 13.37).psd"},
      {"poster.psd", "en-US", "poster (Recovered 2026-12-16 13.37).psd"},
      {"README", "ko", "README (복구됨 2026-12-16 13.37)"},
      {"archive.tar.gz", "en", "archive.tar (Recovered 2026-12-16 13.37).gz"},
  };
  for (const auto& c : cases) {
    // 2026-12-16 04:37:56 UTC, 13:37:56 in Seoul.
    auto name = history_commands::restored_copy_name(dir.path() / c.file, c.locale, 1'797'395'876'000);
    ASSERT_TRUE(name.ok()) << c.file;
    // The folder is empty, so the plain name is free and no counter is added. The 56 seconds are
    // dropped and not rounded up, which leaves 13.37.
    EXPECT_EQ(*name, dir.path() / c.expected) << c.file;
  }
}

}  // namespace
}  // namespace kelvo
