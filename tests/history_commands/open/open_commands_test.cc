// Opening versions in their application through the real dispatcher: in place (after
// the live file is recorded), as isolated siblings claimed by exclusive creation, as
// temporary copies in the private temporary folder, with a recording opener that
// receives each file as one argument.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activity/activity_log.h"
#include "capture/restored_thumbnails.h"
#include "capture/record_local_version.h"
#include "history/opened_copies/open_context.h"
#include "archive/version_location.h"
#include "core/data_paths.h"
#include "history/hooks/cloud_version_download.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/opened_copies.h"
#include "history/opened_copies/opened_copy_names.h"
#include "history_commands/open/open_commands_fixture.h"
#include "support/test_files.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Argv = std::vector<std::string>;

// Adds short ways to run an open and to read back what it left behind: the returned path, the
// activity entry, the stored bytes and the history. Nothing is cached, so a helper called after an
// open sees that open's effects.
class OpenVersionTest : public testing::OpenCommandsTest {
 protected:
  // ok() dispatches the command for real, so an open that is refused fails the test there. Tests
  // that expect a refusal call rejected() with the command name instead.
  std::string open(const json& args) {
    return ok("open_history_version_in_default_app", args)["openedPath"].get<std::string>();
  }
  // The newest activity entry of `kind`, or null.
  json newest_activity(const std::string& kind) {
    // The search covers at most 50 entries and takes the first match, so it depends on the list
    // being newest first and on the wanted entry not being pushed past the limit.
    json items = ok("activity_list", {{"limit", 50}});
    for (const auto& item : items) {
      if (item["kind"] == kind) return item;
    }
    // The null lets a caller tell "no such entry" apart from an entry with wrong fields; a caller
    // that needs the entry asserts on it first.
    return nullptr;
  }
  // Turns a version's snapshot_rel, which is relative to the data root, into a path the test can
  // read, damage or delete. A name that does not resolve gives an empty path.
  fs::path stored_file(const std::string& rel) {
    auto path = resolve_data_path(root_.path(), rel);
    return path.ok() ? *path : fs::path();
  }
  // A file without a history gives an empty LocalHistory, so counting its versions yields 0. The
  // history is returned by value: keep it in a named variable while using iterators or references
  // into it.
  history::LocalHistory history_of(const std::string& file) {
    return capture::local_history_load_or_none(*env_.state, drive_, file).value_or(history::LocalHistory{});
  }
};

// Three contents are in play: the version to open, a newer version, and live bytes that no version
// holds. The open must turn the third into a version before the first takes its place, or that
// work would be lost.
TEST_F(OpenVersionTest, InPlaceTheLiveFileIsRecordedFirstThenReplacedByRename) {
  const std::string v1 = capture("art.psd", "first draft");
  capture("art.psd", "second draft");
  testing::put(folder_.path() / "art.psd", "unsaved work worth keeping");
  // The inode tells a replaced file from a rewritten one: writing through the existing file keeps
  // its inode, while renaming a new file over it brings another.
  const ino_t before = testing::inode_of(folder_.path() / "art.psd");
  // take() also empties the recorder, so the list compared below holds the percents of this open
  // alone.
  progress_->take();

  const std::string opened = open(open_args("art.psd", v1));
  EXPECT_EQ(opened, (folder_.path() / "art.psd").string());
  EXPECT_EQ(testing::slurp(opened), "first draft");
  EXPECT_NE(testing::inode_of(opened), before);  // a new file renamed over, never written through
  EXPECT_EQ(drive_names(), std::vector<std::string>{"art.psd"});  // no staging file stays

  // The work that was in the live file is a version now.
  const auto doc = history_of("art.psd");
  // capture() records its versions as "manual_backup", so a version with the reason
  // "risk_checkpoint" can only come from the open itself.
  const auto backup = std::find_if(doc.versions.begin(), doc.versions.end(),
                                   [](const auto& v) { return v.reason == "risk_checkpoint"; });
  ASSERT_NE(backup, doc.versions.end());
  ASSERT_FALSE(backup->snapshot_rel.empty());
  EXPECT_EQ(testing::slurp(stored_file(backup->snapshot_rel)),
            "unsaved work worth keeping");

  // The exact sequence is part of what is tested. The percents tell which steps ran: a reused
  // sibling leaves out 38, and a version that is not found ends after 14.
  EXPECT_EQ(progress_->take(), (std::vector<int>{8, 22, 38, 72, 78, 88, 100}));
  EXPECT_EQ(opener_->calls(), (std::vector<Argv>{{"open", opened}}));
  const json entry = newest_activity("os.open_history_version.ok");
  // The entry is const, and a const JSON null cannot be indexed by key, so a missing entry has to
  // stop the test here.
  ASSERT_FALSE(entry.is_null());
  EXPECT_EQ(entry["meta"]["isOriginalPath"], true);
  EXPECT_EQ(entry["meta"]["openedPath"], opened);
  EXPECT_TRUE(entry["meta"]["applicationBundle"].is_null());
  EXPECT_EQ(entry["meta"]["reboundMissingDrive"], false);
}

// The first open finds "second draft" both live and newest, so the count stays at 2. It leaves
// "first draft" live while "second draft" is still the newest version, so the second open does
// record the live file and the count becomes 3. The comparison is with the newest version, not
// with every version: "first draft" was already stored as v1.
TEST_F(OpenVersionTest, InPlaceALiveFileThatIsTheNewestVersionIsNotRecordedAgain) {
  const std::string v1 = capture("art.psd", "first draft");
  capture("art.psd", "second draft");  // the live file holds it
  const size_t before = history_of("art.psd").versions.size();
  EXPECT_EQ(open(open_args("art.psd", v1)), (folder_.path() / "art.psd").string());
  EXPECT_EQ(testing::slurp(folder_.path() / "art.psd"), "first draft");
  EXPECT_EQ(history_of("art.psd").versions.size(), before);

  // Now the live file differs from the newest version: it is recorded before the next open.
  EXPECT_EQ(open(open_args("art.psd", v1)), (folder_.path() / "art.psd").string());
  EXPECT_EQ(history_of("art.psd").versions.size(), before + 1);
}

// Sets up a sibling name that is taken by a file the program remembers as an opened copy but whose
// bytes have changed since. Remembering a path is not enough to let a later open overwrite or
// delete it; the content must still be what was remembered.
TEST_F(OpenVersionTest, AnIsolatedOpenClaimsTheNextFreeSiblingAndLeavesTheUsersFilesAlone) {
  const std::string v1 = capture("a.psd", "version one");
  testing::put(folder_.path() / "a.psd", "live");
  testing::put(folder_.path() / "a_kelvo_new.psd", "a file the user made");
  ASSERT_TRUE(
      history::remember_opened_version_path(*env_.state, folder_.path() / "a_kelvo_new.psd", drive_, "a.psd", v1).ok());
  // This write has to come after the path is remembered. In the other order the remembered content
  // would match the file, and it would count as an unchanged copy.
  testing::put(folder_.path() / "a_kelvo_new.psd", "a file the user made, edited since");

  json args = open_args("a.psd", v1);
  args["forceIsolated"] = true;
  const std::string opened = open(args);
  // The plain name a_kelvo_new.psd is taken, so the number starts at 2 and goes before the
  // extension.
  EXPECT_EQ(opened, (folder_.path() / "a_kelvo_new_2.psd").string());
  EXPECT_EQ(testing::slurp(opened), "version one");
  EXPECT_EQ(testing::slurp(folder_.path() / "a_kelvo_new.psd"), "a file the user made, edited since");
  EXPECT_EQ(testing::slurp(folder_.path() / "a.psd"), "live");
  // The context now points at the sibling just made, which is what a later open with
  // reuseIsolatedSibling looks up.
  EXPECT_EQ(history::open_context_copy_path_for(*env_.state, drive_, "a.psd", v1, true), opened);

  // The next isolated open removes the unchanged sibling it made before, never the edited one.
  const std::string again = open(args);
  // a_kelvo_new_2.psd is gone at the end, yet the new copy does not get its name: the number moves
  // on to 3.
  EXPECT_EQ(again, (folder_.path() / "a_kelvo_new_3.psd").string());
  EXPECT_EQ(drive_names(), (std::vector<std::string>{"a.psd", "a_kelvo_new.psd", "a_kelvo_new_3.psd"}));
  EXPECT_EQ(newest_activity("os.open_history_version.ok")["meta"]["isOriginalPath"], false);
}

// The reuse is tied to the file's open context rather than to the version asked for, so edits made
// in the opened copy survive a second open.
TEST_F(OpenVersionTest, ReusingTheContextsSiblingWritesNothingAndSkips38) {
  const std::string v1 = capture("a.psd", "version one");
  const std::string v2 = capture("a.psd", "version two");
  json args = open_args("a.psd", v1);
  args["forceIsolated"] = true;
  const std::string first = open(args);
  // Bytes that match neither version make any rewrite of the sibling visible, whichever version it
  // came from.
  testing::put(first, "edited in the application");
  progress_->take();

  json reuse = open_args("a.psd", v2);  // another version: the context's copy is still reused
  reuse["forceIsolated"] = true;
  reuse["reuseIsolatedSibling"] = true;
  EXPECT_EQ(open(reuse), first);
  EXPECT_EQ(testing::slurp(first), "edited in the application");
  EXPECT_EQ(progress_->take(), (std::vector<int>{8, 22, 72, 78, 88, 100}));

  // Without forceIsolated the reuse flag is ignored: the live file is opened.
  json ignored = open_args("a.psd", v2);
  ignored["reuseIsolatedSibling"] = true;
  // The path shows that the in-place route was taken: both flags together select the sibling,
  // while the reuse flag alone changes nothing.
  EXPECT_EQ(open(ignored), (folder_.path() / "a.psd").string());
}

// With the drive unregistered no live folder is left to open in, but the history is still found
// under the old drive id, so the version's bytes go to a temporary copy.
TEST_F(OpenVersionTest, WithoutALiveFolderATemporaryCopyGoesToThePrivateFolderAndReplacesNoLink) {
  const std::string v1 = capture("poster.psd", "cloud era bytes");
  ok("remove_drive", {{"id", drive_}});
  fs::remove(folder_.path() / "poster.psd");

  ASSERT_TRUE(fs::create_directories(private_dir()));
  // create_directories applies the process umask, so the mode is set explicitly to 0700, the mode
  // checked again after the open.
  fs::permissions(private_dir(), fs::perms::owner_all);
  // The name is built with the program's own label helper, because the link has to be planted at
  // exactly the path the open will use.
  const fs::path expected = private_dir() / ("KELVON_poster_" + history::temp_copy_label(std::nullopt, drive_,
                                                                                          "poster.psd", v1) +
                                             ".psd");
  const fs::path outside = runtime_dir_.path() / "outside.txt";
  testing::put(outside, "must stay");
  fs::create_symlink(outside, expected);                          // a link planted at the copy's name
  testing::put(private_dir() / "KELVON_old_1.psd", "stale copy");  // removed before the open
  testing::put(private_dir() / "other.txt", "not a copy");

  const std::string opened = open(open_args("poster.psd", v1));
  EXPECT_EQ(opened, expected.string());
  // The three checks belong together: the name is now a regular file, it holds the version's
  // bytes, and the file the link pointed to is unchanged. Writing through the link would have
  // failed the first and the last.
  EXPECT_FALSE(fs::is_symlink(expected));
  EXPECT_EQ(testing::slurp(expected), "cloud era bytes");
  EXPECT_EQ(testing::slurp(outside), "must stay");
  EXPECT_FALSE(fs::exists(private_dir() / "KELVON_old_1.psd"));
  EXPECT_TRUE(fs::exists(private_dir() / "other.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(private_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A failed start removes the copy.
  opener_->fail_starts();
  EXPECT_EQ(rejected("open_history_version_in_default_app", open_args("poster.psd", v1)), "open_failed");
  // symlink_status does not follow links, so even a dangling link left at this name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(expected)));
}

// The isolated open runs first because the in-place one changes the live file. After the failed
// in-place start the file holds "one": the replacement is not rolled back, whereas a sibling made
// for the open is removed.
TEST_F(OpenVersionTest, AFailedStartDeletesASiblingButNeverTheLiveFile) {
  const std::string v1 = capture("a.txt", "one");
  testing::put(folder_.path() / "a.txt", "two");
  opener_->fail_starts();
  json isolated = open_args("a.txt", v1);
  isolated["forceIsolated"] = true;
  EXPECT_EQ(rejected("open_history_version_in_default_app", isolated), "open_failed");
  EXPECT_EQ(drive_names(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(rejected("open_history_version_in_default_app", open_args("a.txt", v1)), "open_failed");
  EXPECT_EQ(testing::slurp(folder_.path() / "a.txt"), "one");
}

// The file name holds spaces, a semicolon, a command substitution and backquotes. Passed as one
// argument they are plain characters; put into a shell command line they would split the name or
// run commands.
TEST_F(OpenVersionTest, TheOpenerReceivesThePathAsOneArgumentWhateverItHolds) {
  const std::string name = "a b; $(touch pwned) `id`.txt";
  const std::string v1 = capture(name, "bytes");
  json args = open_args(name, v1);
  args["forceIsolated"] = true;
  const std::string opened = open(args);
  const auto calls = opener_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (Argv{"open", opened}));
  EXPECT_EQ(fs::path(opened).filename().string(), "a b; $(touch pwned) `id`_kelvo_new.txt");
  // The relative path is looked up in the test's working directory, where a shell started by this
  // process would have created the file.
  EXPECT_FALSE(fs::exists("pwned"));
}

// The application is matched against the entries listed for the opened file's type. The refused
// values are a program path, a command line, an entry listed for txt while the file is psd, an
// entry id without its .desktop suffix, and a very long string.
TEST_F(OpenVersionTest, AnApplicationIsOnlyADesktopEntryListedForTheType) {
  const std::string v1 = capture("a.psd", "one");
  opener_->add_app("psd", {"org.gimp.GIMP.desktop", "GIMP"});
  opener_->add_app("txt", {"org.gnome.TextEditor.desktop", "Text Editor"});
  testing::put(folder_.path() / "a.psd", "live");
  progress_->take();
  for (const std::string& refused : std::vector<std::string>{"/usr/bin/gimp", "sh -c 'rm -rf ~'", "org.gnome.TextEditor.desktop",
                                    "org.gimp.GIMP", std::string(262145, 'a')}) {
    json args = open_args("a.psd", v1);
    args["applicationBundlePath"] = refused;
    EXPECT_EQ(rejected("open_history_version_in_default_app", args), "invalid_input") << refused.substr(0, 40);
  }
  EXPECT_TRUE(progress_->take().empty());  // refused before anything happened
  EXPECT_EQ(testing::slurp(folder_.path() / "a.psd"), "live");
  EXPECT_TRUE(opener_->calls().empty());

  json args = open_args("a.psd", v1);
  args["applicationBundlePath"] = "  org.gimp.GIMP.desktop ";
  args["forceIsolated"] = true;
  const std::string opened = open(args);
  // The spaces around the id are trimmed before it is matched, and the trimmed form is what
  // reaches the opener and the activity log.
  EXPECT_EQ(opener_->calls(), (std::vector<Argv>{{"open-with", "org.gimp.GIMP.desktop", opened}}));
  EXPECT_EQ(newest_activity("os.open_history_version.ok")["meta"]["applicationBundle"], "org.gimp.GIMP.desktop");
}

// Malformed arguments answer "invalid_input", while a well-formed id that matches no version
// answers "version_not_found", so a caller can tell the two apart.
TEST_F(OpenVersionTest, RefusedArgumentsAndUnjoinableNamesAnswerTheirCodes) {
  const std::string v1 = capture("a.txt", "one");
  struct Case {
    json args;
    std::string code;
  };
  json bad_stable = open_args("a.txt", v1);
  bad_stable["stableFileId"] = "not-a-uuid";
  json long_cloud = open_args("a.txt", v1);
  long_cloud["cloudVersionId"] = std::string(8193, 'c');
  const std::vector<Case> cases = {
      {open_args(" ", v1), "invalid_input"},
      {open_args("a.txt", "path:/etc/passwd"), "invalid_input"},
      {bad_stable, "invalid_input"},
      {long_cloud, "invalid_input"},
      {open_args("a.txt", "ev_missing"), "version_not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("open_history_version_in_default_app", c.args), c.code) << c.args.dump().substr(0, 80);
  }
  progress_->take();
  // Unlike the refused applications, which emit no progress, this id passes the argument checks
  // and fails during the open, after 8 and 14.
  EXPECT_EQ(rejected("open_history_version_in_default_app", open_args("a.txt", "live_guard_slot")),
            "version_not_found");
  EXPECT_EQ(progress_->take(), (std::vector<int>{8, 14}));

  // No opener installed: nothing can be started.
  env_.state->services->provide<DesktopOpener>(std::shared_ptr<DesktopOpener>());
  json isolated = open_args("a.txt", v1);
  isolated["forceIsolated"] = true;
  // A missing opener answers with the same code as a failed start, and the sibling does not stay
  // in the drive folder.
  EXPECT_EQ(rejected("open_history_version_in_default_app", isolated), "open_failed");
  EXPECT_EQ(drive_names(), std::vector<std::string>{"a.txt"});
}

// The two ways of opening accept a live file on different terms: in place its size must be the
// version's, isolated it only must not be empty.
TEST_F(OpenVersionTest, WhenTheStoredBytesAreGoneTheLiveFileMayStandInForTheVersion) {
  const std::string v1 = capture("a.txt", "same size");
  const auto doc = history_of("a.txt");
  // Just one version was captured, so front() is v1. The history still lists it; only its stored
  // file is gone.
  fs::remove(stored_file(doc.versions.front().snapshot_rel));

  // In place, a live file of the version's size is kept as it is.
  EXPECT_EQ(open(open_args("a.txt", v1)), (folder_.path() / "a.txt").string());
  EXPECT_EQ(testing::slurp(folder_.path() / "a.txt"), "same size");

  // Isolated without the cloud history, the live file is copied into the sibling,
  // whatever its size.
  testing::put(folder_.path() / "a.txt", "another length entirely");
  json isolated = open_args("a.txt", v1);
  isolated["forceIsolated"] = true;
  const std::string opened = open(isolated);
  EXPECT_EQ(testing::slurp(opened), "another length entirely");

  // An empty live file never stands in; the claimed sibling does not stay.
  testing::put(folder_.path() / "a.txt", "");
  // The folder still holds the sibling from the previous open, so the names are compared with a
  // list taken now rather than with a.txt alone. The failed open neither adds a sibling nor
  // removes the earlier one.
  const auto names = drive_names();
  EXPECT_EQ(rejected("open_history_version_in_default_app", isolated), "snapshot_file_missing");
  EXPECT_EQ(drive_names(), names);
}

// Missing bytes and wrong bytes are different cases: a live file may replace the former, but the
// latter must end the open with an error.
TEST_F(OpenVersionTest, StoredBytesThatAreNotTheVersionsContentAreNeverOpenedNorStoodInFor) {
  const std::string v1 = capture("a.txt", "same size");
  const auto doc = history_of("a.txt");
  // "ezis emas" has the same 9 bytes in length as "same size", so a size check would pass and only
  // a look at the content finds the difference. The live file's "live work" is 9 bytes too, so it
  // would have been accepted in place had the stored file been missing.
  testing::put(stored_file(doc.versions.front().snapshot_rel), "ezis emas");  // its length, other bytes
  testing::put(folder_.path() / "a.txt", "live work");
  const auto names = drive_names();

  // Neither in place nor isolated, where the live file would stand in for missing bytes.
  json isolated = open_args("a.txt", v1);
  isolated["forceIsolated"] = true;
  for (const json& args : {open_args("a.txt", v1), isolated}) {
    EXPECT_EQ(rejected("open_history_version_in_default_app", args), "version_content_corrupt") << args.dump();
  }
  EXPECT_EQ(testing::slurp(folder_.path() / "a.txt"), "live work");
  EXPECT_EQ(drive_names(), names);  // no sibling, no staging file
  EXPECT_EQ(opener_->calls(), std::vector<Argv>{});
  int logged = 0;
  for (const auto& item : ok("activity_list", {{"limit", 50}})) {
    if (item["kind"] != "history.version_content_check_failed") continue;
    EXPECT_EQ(item["meta"]["versionId"], v1);
    EXPECT_EQ(item["meta"]["operation"], "open");
    EXPECT_EQ(item["meta"]["errorCode"], "version_content_corrupt");
    ++logged;
  }
  // One entry for each of the two refused opens, in place and isolated.
  EXPECT_EQ(logged, 2);
}

// The arguments keep the id of the removed drive, under which the history is stored. The first
// folder still holds a shared.txt, but it is no longer registered, so the file in the newly added
// drive is the single match.
TEST_F(OpenVersionTest, AnUnregisteredDriveOpensInTheOnlyLocalFolderThatHoldsTheFile) {
  const std::string v1 = capture("shared.txt", "from the old drive");
  ok("remove_drive", {{"id", drive_}});
  testing::TempFolder other;
  testing::put(other.path() / "shared.txt", "the file where it lives now");
  ok("add_drive", {{"newDrive", {{"name", "Moved"}, {"type", "local"}, {"localMountPath", other.path().string()}}}});

  json args = open_args("shared.txt", v1);
  args["forceIsolated"] = true;
  const std::string opened = open(args);
  EXPECT_EQ(opened, (other.path() / "shared_kelvo_new.txt").string());
  EXPECT_EQ(testing::slurp(opened), "from the old drive");
  EXPECT_EQ(newest_activity("os.open_history_version.ok")["meta"]["reboundMissingDrive"], true);
}

// The cloud history's downloads, where the real service cannot run: each download
// writes the bytes it was given for the id.
class CannedCloudDownloads final : public history::CloudVersionDownloads {
 public:
  Status download_version(const AppState&, std::string_view cloud_version_id, const fs::path& destination) override {
    // A failure for other ids makes a successful open prove that "cv_7" reached the download
    // unchanged.
    if (cloud_version_id != "cv_7") return failure("cloud_version_not_found");
    testing::put(destination, "downloaded bytes");
    return {};
  }
};

TEST_F(OpenVersionTest, ACloudOnlyVersionIsDownloadedIntoTheTemporaryCopyUnlessTheCloudIsNotConfigured) {
  const std::string cloud_drive(archive::kCloudHistoryDriveId);
  // No cloudVersionId is given: the version id itself serves as the cloud id. The stable id is
  // written as 32 upper-case hex digits to show that it is accepted in that form.
  json args = {{"driveId", cloud_drive}, {"fileName", "work/poster.psd"}, {"versionId", "cv_7"},
               {"stableFileId", "0F8FAD5BD9CB469FA16570867728950E"}};
  // Isolated while the cloud history is not configured: the cloud id is dropped.
  json isolated = args;
  isolated["forceIsolated"] = true;
  // This has to run before the downloads are installed below.
  EXPECT_EQ(rejected("open_history_version_in_default_app", isolated), "snapshot_not_available");

  env_.state->services->provide<history::CloudVersionDownloads>(std::make_shared<CannedCloudDownloads>());
  const std::string opened = open(args);
  // The stable id is normalised to lower case with hyphens, 0F8FAD5BD9CB... becoming
  // 0f8fad5b-d9cb-..., and forms the end of the name. The folder part "work/" is dropped.
  EXPECT_EQ(opened, (private_dir() / "KELVON_poster_0f8fad5b-d9cb-469f-a165-70867728950e.psd").string());
  EXPECT_EQ(testing::slurp(opened), "downloaded bytes");
  // The stable id given is recorded for the file.
  EXPECT_EQ(history::stable_file_id_get(root_.path(), cloud_drive, "work/poster.psd"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
}

}  // namespace
}  // namespace kelvo

namespace kelvo {
namespace {

// A folder of the drive that becomes a link to a folder outside it: no open, isolated
// open or prefetch writes through it, and no backup of the file it reaches is recorded.
TEST_F(OpenVersionTest, ALinkOnTheWayToTheLiveFileIsRefusedAndNothingIsWritten) {
  const std::string v1 = capture("conf/settings.ini", "mine, first");
  capture("conf/settings.ini", "mine, second");
  testing::TempFolder outside;
  testing::put(outside.path() / "settings.ini", "the outside file");
  // The real folder is moved aside so that the link can take its name; the recorded path
  // conf/settings.ini then leads to the outside file.
  fs::rename(folder_.path() / "conf", folder_.path() / "conf-before");
  fs::create_symlink(outside.path(), folder_.path() / "conf");
  const size_t versions = history_of("conf/settings.ini").versions.size();
  struct Case {
    std::string command;
    // With nullopt the flag is left out of the arguments altogether, which is how an in-place open
    // is asked for.
    std::optional<bool> isolated;
  };
  const std::vector<Case> cases = {{"open_history_version_in_default_app", std::nullopt},
                                   {"open_history_version_in_default_app", true},
                                   {"prefetch_history_version_for_open", true}};
  for (const auto& c : cases) {
    json args = open_args("conf/settings.ini", v1);
    if (c.isolated) args["forceIsolated"] = *c.isolated;
    SCOPED_TRACE(c.command + " " + args.dump());
    // Taken anew for each case, so a change is charged to the command that made it.
    const auto drive_before = testing::tree_of(folder_.path());
    EXPECT_EQ(rejected(c.command, args), "invalid_path");
    // The whole tree is compared, not just the one file: an isolated open would otherwise create
    // settings_kelvo_new.ini here, through the link.
    EXPECT_EQ(testing::tree_of(outside.path()), (std::map<std::string, std::string>{{"settings.ini", "the outside file"}}));
    EXPECT_EQ(testing::tree_of(folder_.path()), drive_before);
    // An in-place open normally records the live file first. Here that would store the outside
    // file's bytes as a version, so the refusal has to come before the backup.
    EXPECT_EQ(history_of("conf/settings.ini").versions.size(), versions);
  }
  EXPECT_TRUE(opener_->calls().empty());
}

}  // namespace
}  // namespace kelvo
