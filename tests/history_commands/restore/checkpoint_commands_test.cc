// The checkpoint commands through the real dispatcher, on versions recorded for real.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "core/history_root.h"
#include "history_commands/backup_commands_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

using testing::BackupCommandsTest;
using testing::put;

// Checks one checkpoint in three places: the returned item, the file's version history and the
// activity log. The same id has to turn up in all of them, so a reply that names an entry stored
// nowhere would fail here.
TEST_F(BackupCommandsTest, ACheckpointOfALocalFileStoresItsContent) {
  write_drives({local_drive("drive_a")});
  put_work("art/cover.psd", "cover v1");

  // The blanks around the id are deliberate. The reply, the history lookup and the log entry below
  // all expect plain "drive_a", so the id has to be trimmed before it is used or recorded.
  nlohmann::json item = ok("history_create_user_checkpoint", {{"driveId", " drive_a "}, {"fileName", "art/cover.psd"}});

  EXPECT_EQ(item["driveId"], "drive_a");
  EXPECT_EQ(item["fileName"], "art/cover.psd");
  EXPECT_EQ(item["reason"], "manual_backup");
  auto versions = versions_of("drive_a", "art/cover.psd");
  // An ASSERT, because the next lines index versions[0], which would be out of range on an empty
  // list.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].id, item["id"]);
  EXPECT_GT(versions[0].size_bytes, 0u) << "the content was stored";
  auto logged = activity_of("history.checkpoint");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["meta"], nlohmann::json({{"driveId", "drive_a"},
                                               {"driveName", "작업 drive_a"},
                                               {"fileName", "art/cover.psd"},
                                               {"reason", "manual_backup"},
                                               {"historyEventId", item["id"]}}));
}

// A checkpoint with no file there to read (no name, an unknown drive, a missing or
// refused path, a drive without a folder) becomes an entry without content, never a
// failure.
TEST_F(BackupCommandsTest, WithoutReadableContentACheckpointIsRecordedWithoutContent) {
  // The second drive is spelled out by hand so that it has an id, a name and a type but no folder
  // to read from.
  write_drives({local_drive("drive_a"), {{"id", "drive_nofolder"}, {"name", "N"}, {"type", "local"}}});
  // This file really exists one level above the work folder, where "../outside.psd" leads. A size
  // of 0 for that case therefore shows that the path was refused, not that the file was missing.
  put(work_.path().parent_path() / "outside.psd", "must not be read");
  struct Case {
    nlohmann::json args;
    std::string drive_id;
    // The name in the history and the name in the log can differ. Without a fileName the history
    // entry is filed under "수동 백업", while the log keeps null. An unknown drive likewise logs a
    // null driveName.
    std::string recorded_name;
    nlohmann::json meta_drive_name;
    nlohmann::json meta_file_name;
  };
  const Case cases[] = {
      {{{"driveId", "drive_a"}}, "drive_a", "수동 백업", "작업 drive_a", nullptr},
      {{{"driveId", "drive_a"}, {"fileName", nullptr}}, "drive_a", "수동 백업", "작업 drive_a", nullptr},
      {{{"driveId", "drive_unknown"}, {"fileName", "a.psd"}}, "drive_unknown", "a.psd", nullptr, "a.psd"},
      {{{"driveId", "drive_a"}, {"fileName", "missing.psd"}}, "drive_a", "missing.psd", "작업 drive_a", "missing.psd"},
      {{{"driveId", "drive_a"}, {"fileName", "../outside.psd"}}, "drive_a", "../outside.psd", "작업 drive_a",
       "../outside.psd"},
      {{{"driveId", "drive_nofolder"}, {"fileName", "a.psd"}}, "drive_nofolder", "a.psd", "N", "a.psd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    nlohmann::json item = ok("history_create_user_checkpoint", c.args);
    EXPECT_EQ(item["fileName"], c.recorded_name);
    EXPECT_EQ(item["reason"], "manual_backup");
    // The log grows with each pass, so index 0 has to be the newest entry: its historyEventId is
    // compared with the item just returned.
    auto logged = activity_of("history.checkpoint");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0]["meta"]["driveName"], c.meta_drive_name);
    EXPECT_EQ(logged[0]["meta"]["fileName"], c.meta_file_name);
    EXPECT_EQ(logged[0]["meta"]["historyEventId"], item["id"]);
    bool found = false;
    for (const auto& v : versions_of(c.drive_id, c.recorded_name)) {
      // The entry is found by id, not by position or count. The first two cases are both recorded
      // as "수동 백업", so on the second pass that history already holds an older entry.
      if (v.id != item["id"]) continue;
      found = true;
      EXPECT_EQ(v.size_bytes, 0u) << "nothing was stored";
    }
    EXPECT_TRUE(found) << "the entry is in the file's history";
  }
}

// A file that is there but cannot be read is refused with the code of its open, and
// nothing says it was backed up: no version, no recent item, no activity.
TEST_F(BackupCommandsTest, ACheckpointOfAFileThatCannotBeReadRecordsNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "a file its owner may not read is readable to root";
  write_drives({local_drive("drive_a")});
  put_work("art/cover.psd", "cover v1");
  // This successful checkpoint sets the baseline of one version, one activity and an index to
  // compare. The checks at the end then show that the refused call added nothing.
  ok("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", "art/cover.psd"}});
  // The file stays in place and only loses its permission bits, which keeps this apart from the
  // missing file that is recorded without content.
  std::filesystem::permissions(work_.path() / "art/cover.psd", std::filesystem::perms::none);
  const std::filesystem::path index = history_root(root_.path()) / "history_index.json";
  const std::string index_before = testing::slurp(index);

  EXPECT_EQ(rejected("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", "art/cover.psd"}}),
            "permission_denied");

  EXPECT_EQ(versions_of("drive_a", "art/cover.psd").size(), 1u);
  EXPECT_EQ(activity_of("history.checkpoint").size(), 1u);
  EXPECT_EQ(testing::slurp(index), index_before);
}

// A file reached through a link (a folder on its way, the file itself, or a drive
// folder that is not the one the drive was given) is refused: nothing is recorded, the
// outside bytes are never read and the name never reaches the history index.
TEST_F(BackupCommandsTest, ACheckpointOfAFileReachedThroughALinkRecordsNothing) {
  write_drives({local_drive("drive_a")});
  // A sibling of the work folder, named after it with " outside" added, so it is not below the
  // drive's folder.
  const std::filesystem::path outside = work_.path().parent_path() / (work_.path().filename().string() + " outside");
  put(outside / "cover.psd", "OUTSIDE bytes");
  // Needed by the last case. Once the drive folder itself is a link to this one, "art/cover.psd"
  // resolves here; through the "art" link it resolves to the cover.psd above. Either way the
  // target exists, so the refusal can't come from a missing file.
  put(outside / "art/cover.psd", "OUTSIDE bytes");
  put_work("kept.psd", "the drive's own");
  std::filesystem::create_directory_symlink(outside, work_.path() / "art");
  std::filesystem::create_symlink(outside / "cover.psd", work_.path() / "linked.psd");
  // A first checkpoint keeps the drive folder's identity.
  ok("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", "kept.psd"}});
  const std::filesystem::path moved = work_.path().string() + " moved";

  struct Case {
    const char* label;
    std::string file;
    bool replace_drive_folder;
  };
  const Case cases[] = {
      {"a folder on the way", "art/cover.psd", false},
      {"the file itself", "linked.psd", false},
      {"the drive folder replaced by a link", "art/cover.psd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.replace_drive_folder) {
      // The real folder has to move away first, since the link takes over its exact path.
      std::filesystem::rename(work_.path(), moved);
      std::filesystem::create_directory_symlink(outside, work_.path());
    }
    EXPECT_EQ(rejected("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", c.file}}),
              "invalid_path");
    EXPECT_TRUE(versions_of("drive_a", c.file).empty());
    EXPECT_EQ(testing::slurp(root_.path() / "History/history_index.json").find(c.file), std::string::npos);
    if (c.replace_drive_folder) {
      // Removing a symlink deletes the link and not the folder it points to. It has to go before
      // the rename, which needs the path free, and the real folder must be back for the last
      // checkpoint below.
      std::filesystem::remove(work_.path());
      std::filesystem::rename(moved, work_.path());
    }
  }
  // The one activity is the first checkpoint of kept.psd, so the three refusals added none. The
  // count is taken before the next call, which succeeds.
  EXPECT_EQ(activity_of("history.checkpoint").size(), 1u);
  // The drive's own file is still checkpointed with its content.
  nlohmann::json item = ok("history_create_user_checkpoint", {{"driveId", "drive_a"}, {"fileName", "kept.psd"}});
  EXPECT_EQ(item["fileName"], "kept.psd");
  std::filesystem::remove_all(outside);
}

// No drive is written here, so "d" is unknown. That alone is no reason to refuse, as the accepted
// call at the end shows.
TEST_F(BackupCommandsTest, CheckpointArgumentsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    nlohmann::json args;
    std::string code;
  };
  // The refused values are an id that is blank once trimmed, an id and a name one byte over the
  // limit of 8192, a bare slash and a name with a control character. In the last one the dot ends
  // the hex escape, so the character is just \x01.
  const Case cases[] = {
      {{{"driveId", "  "}}, "invalid_input"},
      {{{"driveId", std::string(8193, 'd')}}, "invalid_input"},
      {{{"driveId", "d"}, {"fileName", std::string(8193, 'f')}}, "invalid_input"},
      {{{"driveId", "d"}, {"fileName", "/"}}, "invalid_input"},
      {{{"driveId", "d"}, {"fileName", "a\x01.psd"}}, "invalid_input"},
  };
  for (const Case& c : cases) EXPECT_EQ(rejected("history_create_user_checkpoint", c.args), c.code) << c.args.dump();
  // A value of the wrong type gives a message instead of a short code, so only the part that names
  // the argument is matched.
  EXPECT_NE(rejected("history_create_user_checkpoint", {{"driveId", "d"}, {"fileName", 5}}).find("invalid args `fileName`"),
            std::string::npos);
  // Checked before the accepted call below, which does record a checkpoint.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "History" / "local"));
  // 8192 bytes is a file name still taken.
  EXPECT_EQ(ok("history_create_user_checkpoint", {{"driveId", "d"}, {"fileName", std::string(8192, 'f')}})["reason"],
            "manual_backup");
}

// A WebDAV drive's server settings and password are checked, in this order, before
// anything is sent or recorded.
TEST_F(BackupCommandsTest, AWebdavCheckpointNeedsItsServerUserAndPassword) {
  // Builds a drive named after its id; update() then merges in the settings that a case does have.
  auto webdav = [](std::string id, std::string type, nlohmann::json extra) {
    nlohmann::json d = {{"id", id}, {"name", id}, {"type", type}};
    d.update(extra);
    return d;
  };
  // None of these entries carries a password, yet only the last reports it missing, so the server
  // URL and the user are checked earlier. The type is spelled in three ways, and each still has to
  // reach the WebDAV checks.
  write_drives({webdav("drive_nourl", "webdav", {{"username", "u"}}),
                webdav("drive_nouser", "WebDAV", {{"serverUrl", "http://127.0.0.1:9/"}}),
                webdav("drive_nopass", "WEBDAV", {{"serverUrl", "http://127.0.0.1:9/"}, {"username", "u"}})});
  const std::pair<std::string, std::string> cases[] = {
      {"drive_nourl", "invalid_server_url"},
      {"drive_nouser", "auth_failed"},
      {"drive_nopass", "missing_password"},
  };
  for (const auto& [id, code] : cases) {
    EXPECT_EQ(rejected("history_create_user_checkpoint", {{"driveId", id}, {"fileName", "a.psd"}}), code) << id;
    EXPECT_TRUE(versions_of(id, "a.psd").empty()) << id;
  }
  EXPECT_TRUE(activity_of("history.checkpoint").empty());
}

// Valid arguments still end in live_guard_disabled, while bad ones give invalid_input, so the
// arguments are checked first.
TEST_F(BackupCommandsTest, TheLiveGuardCheckpointChecksItsArgumentsAndIsAlwaysDisabled) {
  // The name limit here is 262144 bytes, far above the 8192 of a user checkpoint: that length
  // passes the check and one byte more is refused.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"driveId", "drive_a"}, {"fileName", "a.psd"}}, "live_guard_disabled"},
      {{{"driveId", "drive_a"}, {"fileName", std::string(262144, 'f')}}, "live_guard_disabled"},
      {{{"driveId", " "}, {"fileName", "a.psd"}}, "invalid_input"},
      {{{"driveId", "drive_a"}, {"fileName", "\t"}}, "invalid_input"},
      {{{"driveId", "drive_a"}, {"fileName", std::string(262145, 'f')}}, "invalid_input"},
  };
  for (const auto& [args, code] : cases) EXPECT_EQ(rejected("history_create_live_guard_checkpoint", args), code);
  // Neither folder may even be created, so a refused call leaves no history and no log behind.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "History"));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "Logs"));
}

}  // namespace
}  // namespace kelvo
