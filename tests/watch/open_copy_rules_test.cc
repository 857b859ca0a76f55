/*
 * Checks how the watcher treats files tied to a document opened as a copy: which paths it skips,
 * which drive and file a saved path is credited to, when the open context expires, and when and
 * how a save conflict is reported. Most tests record a live version first and then open a copy
 * from its id, which sets up the context that the skip test and the classification read from the
 * application state. The opened id is what the conflict rule compares with the file's head and
 * what the report passes on.
 */
#include <gtest/gtest.h>

#include "opened_copy_fixture.h"
#include "watch/open_copy_watch.h"

namespace kelvo::watch {
namespace {

namespace fs = std::filesystem;

class OpenCopyRulesTest : public testing::OpenedCopyTest {
 protected:
  // Builds the path only and creates nothing on disk.
  fs::path folder(const std::string& name) const { return work_.path() / name; }
};

TEST_F(OpenCopyRulesTest, TheSkipTestPassesOverCopiesSiblingsAndPathsOutsideEveryLocalDrive) {
  Drive unmounted = local_drive("u", "Local", folder("unmounted").string());
  unmounted.mounted.reset();
  // The registrations are uneven on purpose: a type in capitals, a folder padded with blanks, a
  // WebDAV drive and a drive whose mounted flag is unset. Each has a case below that would flip if
  // its rule were lost.
  register_drives({local_drive(kDrive, "local", folder("drive").string()),
                   local_drive("b", "LOCAL", "  " + folder("upper").string() + "  "),
                   local_drive("w", "webdav", folder("dav").string()), unmounted});
  const std::string opened = record_live_version("one");
  open_copy(opened, "one");

  struct Case {
    fs::path path;
    bool skipped;
    const char* why;
  };
  const std::string upper_case_drive = work_.path().string() + "/DRIVE/art/x.txt";
  // A sibling is judged by the name left once its temporary ending is gone: notes_kelvo_new_12.TXT
  // becomes notes.TXT, which matches the context's art/notes.txt when case is ignored, whereas
  // other_kelvo_new.txt leads to a file nobody opened. drive2 shows that a drive's folder must
  // match as a whole path part, not as leading characters.
  const Case cases[] = {
      {folder("drive") / "art/notes.txt", false, "the live file is the turn's"},
      {folder("drive") / "art/KELVON_notes.txt", true, "a materialised copy inside a drive"},
      {folder("drive") / "KELVON_", true, "the bare prefix"},
      {folder("drive") / "KELVO_x.txt", false, "not the prefix"},
      {folder("drive") / "art/notes_kelvo_new.txt", true, "atomic-save sibling of the context's file"},
      {folder("drive") / "art/notes_kelvo_new_12.TXT", true, "numbered sibling, extension case ignored"},
      {folder("drive") / "art/other_kelvo_new.txt", false, "a sibling of another file"},
      {folder("upper") / "x.txt", false, "type LOCAL, folder trimmed"},
      {folder("unmounted") / "x.txt", false, "the mounted flag is not looked at"},
      {folder("dav") / "x.txt", true, "a WebDAV drive is no local drive"},
      {folder("drive2") / "x.txt", true, "a folder that merely begins with the drive's name"},
      {folder("drive"), false, "the drive folder itself"},
      {upper_case_drive, false, "keys compared in ASCII lower case"},
      {copy_path(), true, "outside every drive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_watcher_skips_path(state(), c.path), c.skipped) << c.why << ": " << c.path;
  }

  // Without a context the sibling belongs to the turn again.
  ASSERT_TRUE(history::open_context_clear(state()).ok());
  // The same path was skipped above, so the rule hangs on the open context and not on the name
  // alone.
  EXPECT_FALSE(local_watcher_skips_path(state(), folder("drive") / "art/notes_kelvo_new.txt"));
}

TEST_F(OpenCopyRulesTest, AnUnreadableDriveRegistrySkipsEverything) {
  { std::ofstream(root_.path() / kDrivesFileRel, std::ios::trunc) << "{not json"; }
  // With no readable list of drives, no path can be placed inside one, so even the live file is
  // skipped.
  EXPECT_TRUE(local_watcher_skips_path(state(), live_file()));
}

TEST_F(OpenCopyRulesTest, ClassificationByPathNameAndStem) {
  const std::string opened = record_live_version("one");
  open_copy(opened, "one");
  const std::string branch = context().branch_id;
  // A claim overrides the caller: the calls below pass "other-drive", yet a claimed file comes
  // back with the context's own drive, file, opened id and branch.
  const OpenCopyClassification claimed{kDrive, kFile, opened, branch, true};

  struct Case {
    std::string relative_key;
    fs::path path;
    OpenCopyClassification expected;
    const char* why;
  };
  // For elsewhere/notes_kelvo_new_4.pdf the ending goes first, leaving the stem "notes", which
  // matches the opened file although folder and extension differ. The report files match neither
  // path, name nor stem, so they keep the caller's drive and carry no opened id or branch.
  const Case cases[] = {
      {"KELVON_notes.txt", copy_path(), claimed, "by the opened path"},
      {"art/notes.txt", live_file(), claimed, "by name: the live file itself"},
      {"art/notes.pdf", drive_folder() / "art/notes.pdf", claimed, "by stem: saved in another format"},
      {"art/notes_kelvo_new.txt", drive_folder() / "art/notes_kelvo_new.txt", claimed, "a save temporary of its file"},
      {"elsewhere/notes_kelvo_new_4.pdf", drive_folder() / "elsewhere/notes_kelvo_new_4.pdf", claimed,
       "by the stem of the key without its temporary ending"},
      {"art/report_kelvo_new.docx", drive_folder() / "art/report_kelvo_new.docx",
       OpenCopyClassification{"other-drive", "art/report.docx", "", "", false}, "unclaimed, temporary ending removed"},
      {"art/report.docx", drive_folder() / "art/report.docx",
       OpenCopyClassification{"other-drive", "art/report.docx", "", "", false}, "unclaimed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open_copy_classify(state(), "other-drive", c.relative_key, c.path), c.expected) << c.why;
  }
  // Classifying against a fresh context leaves it in place, so one opened copy can claim several
  // saves.
  EXPECT_TRUE(context_exists());
}

TEST_F(OpenCopyRulesTest, AContextEightHoursAndOneMillisecondOldIsClearedByTheClassification) {
  const std::string opened = record_live_version("one");
  open_copy(opened, "one");
  // Read back from the context, so the age set on the clock is exact to the millisecond.
  const uint64_t opened_at = context().opened_at_ms;
  clock_->set_wall_ms(static_cast<int64_t>(opened_at + history::kOpenContextFreshMs));
  EXPECT_TRUE(open_copy_classify(state(), kDrive, "art/notes.txt", live_file()).claimed) << "8 h: still fresh";

  clock_->set_wall_ms(static_cast<int64_t>(opened_at + history::kOpenContextFreshMs + 1));
  // One millisecond past the limit the copy's own path no longer claims anything: the key comes
  // back unchanged, and the expired context is removed as a side effect of the call.
  EXPECT_EQ(open_copy_classify(state(), kDrive, "KELVON_notes.txt", copy_path()),
            (OpenCopyClassification{kDrive, "KELVON_notes.txt", "", "", false}));
  EXPECT_FALSE(context_exists());
}

TEST_F(OpenCopyRulesTest, TheSaveConflictRuleNeedsAnOpenedIdBehindAKnownHead) {
  const std::string first = record_live_version("one");
  EXPECT_FALSE(save_conflict_holds(state(), kDrive, kFile, first, "")) << "the opened version is the head";
  const std::string second = record_live_version("two");
  // The question is the same as before; only the head has moved on, from the first version to the
  // second.
  EXPECT_TRUE(save_conflict_holds(state(), kDrive, kFile, first, "")) << "a newer head";
  EXPECT_FALSE(save_conflict_holds(state(), kDrive, kFile, second, ""));
  EXPECT_FALSE(save_conflict_holds(state(), kDrive, kFile, "  ", "")) << "a blank id never conflicts";
  EXPECT_FALSE(save_conflict_holds(state(), kDrive, "art/never-recorded.txt", first, "")) << "no head known";
  // This form takes the drive, file and opened id from a classification, so an unclaimed one,
  // whose id is empty, falls under the blank rule.
  EXPECT_FALSE(save_conflict_holds(state(), OpenCopyClassification{kDrive, kFile, "", "", false}))
      << "an unclaimed file carries no id";
}

TEST_F(OpenCopyRulesTest, TheTurnsReportRemovesTheRecordKeepsTheCopyAndNotesTheConflict) {
  const std::string first = record_live_version("one");
  open_copy(first, "one");
  // The turn's conflict is for the live file; the copy on disk must stay.
  const OpenCopyClassification conflict{kDrive, kFile, " " + first + " ", "", true};
  report_turn_save_conflict(state(), conflict);

  EXPECT_FALSE(context_exists());
  // Only the context goes; the copy may hold the user's work, so its file stays.
  EXPECT_TRUE(fs::exists(copy_path()));
  const auto payloads = window_->payloads(kSaveConflictEvent);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], R"({"driveId":"drive-local","event":")" + first + R"(","fileName":"art/notes.txt"})");
  const auto items = activity("history.save_conflict");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].meta, nlohmann::json({{"driveId", kDrive},
                                           {"fileName", kFile},
                                           {"openedFromVersionId", " " + first + " "},
                                           {"stableFileId", nullptr}}));
  EXPECT_NE(watcher_log().find("save_conflict driveId=drive-local fileName=art/notes.txt opened_from= " + first + " "),
            std::string::npos);
  // The pending slot holds the conflict until it is taken, and taking it hands it over just once.
  const auto pending = take_pending_save_conflict(*state().services);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->event_id, std::optional<std::string>(first));
  EXPECT_FALSE(take_pending_save_conflict(*state().services).has_value()) << "taking empties the slot";

  // Before the window exists the activity item and the line are still written.
  state().services->events.reset();
  // Without an event sink the report still adds a second activity item and a log line, but the
  // window's count stays at one and nothing is left pending.
  report_turn_save_conflict(state(), OpenCopyClassification{kDrive, "art/b.txt", "ev_b", "", true});
  EXPECT_EQ(activity("history.save_conflict").size(), 2u);
  EXPECT_NE(watcher_log().find("save_conflict driveId=drive-local fileName=art/b.txt opened_from=ev_b"),
            std::string::npos);
  EXPECT_EQ(window_->payloads(kSaveConflictEvent).size(), 1u);
  EXPECT_FALSE(peek_pending_save_conflict(*state().services).has_value());
}

}  // namespace
}  // namespace kelvo::watch
