// The pending ledger's file: queueing, clearing, the 200-entry cap, the deleted empty
// file and what an unreadable file turns into.
#include "archive/pending_ledger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive_sync_fixture.h"
#include "base/atomic_file.h"
#include "base/json.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

class PendingLedgerTest : public testing::ArchiveSyncTest {
 protected:
  fs::path ledger_path() const { return data_file(kTimelineArchivePendingRel); }
  PendingLedger stored() const {
    auto lock = timeline_archive_pending_lock(root());
    EXPECT_TRUE(lock.ok());
    return timeline_archive_pending_read(root());
  }
  void write_raw(const std::string& text) const {
    ASSERT_TRUE(write_file_atomic_at(ledger_path(), text).ok());
  }
  std::vector<fs::path> set_aside_files() const {
    std::vector<fs::path> out;
    if (!fs::exists(ledger_path().parent_path())) return out;
    for (const auto& entry : fs::directory_iterator(ledger_path().parent_path())) {
      if (entry.path().filename().string().starts_with("timeline_archive_pending.json.corrupt.")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }
};

TEST_F(PendingLedgerTest, QueuesTrimmedPairsOnceInOrderAsPrettyJson) {
  timeline_archive_pending_add(root(), "  d1 ", "\ta.psd ");
  timeline_archive_pending_add(root(), "d2", "b.psd");
  timeline_archive_pending_add(root(), "d1", "a.psd");  // listed already
  EXPECT_EQ(stored(), (PendingLedger{{"d1", "a.psd"}, {"d2", "b.psd"}}));
  EXPECT_EQ(read_text(ledger_path()),
            "[\n  {\n    \"driveId\": \"d1\",\n    \"fileName\": \"a.psd\",\n    \"kind\": \"repair\"\n  },\n"
            "  {\n    \"driveId\": \"d2\",\n    \"fileName\": \"b.psd\",\n    \"kind\": \"repair\"\n  }\n]");
}

TEST_F(PendingLedgerTest, BlankDriveOrFileIsNeverQueued) {
  timeline_archive_pending_add(root(), "  ", "a.psd");
  timeline_archive_pending_add(root(), "d1", "\n");
  EXPECT_FALSE(fs::exists(ledger_path()));
}

TEST_F(PendingLedgerTest, KeepsTheNewest200WhenFull) {
  PendingLedger full;
  for (int i = 0; i < 200; ++i) full.push_back({"d", "f" + std::to_string(i)});
  {
    auto lock = timeline_archive_pending_lock(root());
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(timeline_archive_pending_save(root(), full).ok());
  }
  timeline_archive_pending_add(root(), "d", "f5");  // listed: nothing changes
  EXPECT_EQ(stored(), full);
  timeline_archive_pending_add(root(), "d", "new");
  PendingLedger after = stored();
  ASSERT_EQ(after.size(), kPendingLedgerMaxEntries);
  EXPECT_EQ(after.front(), (PendingArchiveFile{"d", "f1"}));
  EXPECT_EQ(after.back(), (PendingArchiveFile{"d", "new"}));
}

// A full ledger never loses the note of a write under way: a note never makes room,
// and a repair makes room by dropping the oldest entries that are not such notes.
TEST_F(PendingLedgerTest, AFullLedgerNeverDropsANoteOfAWriteUnderWay) {
  timeline_archive_pending_note_write(root(), "d", "live");
  PendingLedger full{{"d", "live"}};
  for (int i = 0; i < 199; ++i) full.push_back({"d", "f" + std::to_string(i)});
  {
    auto lock = timeline_archive_pending_lock(root());
    ASSERT_TRUE(lock.ok());
    ASSERT_TRUE(timeline_archive_pending_save(root(), full).ok());
  }
  timeline_archive_pending_note_write(root(), "d", "n2");
  EXPECT_EQ(stored().size(), kPendingLedgerMaxEntries + 1) << "a note makes no room";
  timeline_archive_pending_add(root(), "d", "r");
  PendingLedger after = stored();
  ASSERT_EQ(after.size(), kPendingLedgerMaxEntries);
  EXPECT_EQ(after.front(), (PendingArchiveFile{"d", "live"}));
  EXPECT_EQ(after[1], (PendingArchiveFile{"d", "f2"})) << "the two oldest others went";
  EXPECT_NE(std::find(after.begin(), after.end(), PendingArchiveFile{"d", "n2"}), after.end());
  EXPECT_EQ(after.back(), (PendingArchiveFile{"d", "r"}));
  timeline_archive_pending_write_failed(root(), "d", "live");
  timeline_archive_pending_write_failed(root(), "d", "n2");
}

// A ledger file holding a note of another process's write (its kind stored with it,
// the process's own memory of it elsewhere) and repairs: a repair queued past the
// bound drops the oldest repairs, never that note.
TEST_F(PendingLedgerTest, AFullLedgerNeverDropsAnotherProcesssNote) {
  std::string text = "[{\"driveId\":\"d\",\"fileName\":\"theirs\",\"kind\":\"note\"}";
  for (int i = 0; i < 199; ++i)
    text += ",{\"driveId\":\"d\",\"fileName\":\"f" + std::to_string(i) + "\",\"kind\":\"repair\"}";
  write_raw(text + "]");
  timeline_archive_pending_add(root(), "d", "r");
  PendingLedger after = stored();
  ASSERT_EQ(after.size(), kPendingLedgerMaxEntries);
  EXPECT_EQ(after.front(), (PendingArchiveFile{"d", "theirs"}));
  EXPECT_EQ(after.front().kind, PendingEntryKind::note);
  EXPECT_EQ(after[1], (PendingArchiveFile{"d", "f1"})) << "the oldest repair went";
  EXPECT_EQ(after.back(), (PendingArchiveFile{"d", "r"}));
}

// An older version's ledger (entries without a kind) still loads, its entries keep
// no kind when the ledger is written again, and a full ledger drops them oldest first
// as it did.
TEST_F(PendingLedgerTest, AnOlderVersionsLedgerLoadsAndItsEntriesAreDroppedAsBefore) {
  std::string text = "[";
  for (int i = 0; i < 200; ++i)
    text += std::string(i ? "," : "") + "{\"driveId\":\"d\",\"fileName\":\"f" + std::to_string(i) + "\"}";
  write_raw(text + "]");
  PendingLedger before = stored();
  ASSERT_EQ(before.size(), 200u);
  EXPECT_EQ(before.front(), (PendingArchiveFile{"d", "f0"}));
  EXPECT_TRUE(std::none_of(before.begin(), before.end(), [](const PendingArchiveFile& e) { return e.kind.has_value(); }));
  EXPECT_TRUE(set_aside_files().empty());

  timeline_archive_pending_add(root(), "d", "new");
  PendingLedger after = stored();
  ASSERT_EQ(after.size(), kPendingLedgerMaxEntries);
  EXPECT_EQ(after.front(), (PendingArchiveFile{"d", "f1"}));
  EXPECT_FALSE(after.front().kind.has_value());
  EXPECT_EQ(after.back().kind, PendingEntryKind::repair);
  const std::string written = read_text(ledger_path());
  EXPECT_EQ(written.find("\"kind\""), written.rfind("\"kind\"")) << "only the new entry has a kind";
}

// A note becomes a repair when the write fails, or when a repair of the file is
// queued meanwhile (another writer's sync failed): the noted write's own sync then
// leaves it for a whole sync of the file.
TEST_F(PendingLedgerTest, ANoteThatBecameARepairOutlastsItsWritesSync) {
  timeline_archive_pending_note_write(root(), "d", "failed.psd");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().front().kind, PendingEntryKind::note);
  timeline_archive_pending_write_failed(root(), "d", "failed.psd");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored().front().kind, PendingEntryKind::repair);

  timeline_archive_pending_note_write(root(), "d", "queued.psd");
  timeline_archive_pending_add(root(), "d", "queued.psd");
  timeline_archive_pending_write_done(root(), "d", "queued.psd");
  EXPECT_EQ(stored(), (PendingLedger{{"d", "failed.psd"}, {"d", "queued.psd"}}));
  EXPECT_EQ(stored().back().kind, PendingEntryKind::repair);

  timeline_archive_pending_note_write(root(), "d", "done.psd");
  timeline_archive_pending_write_done(root(), "d", "done.psd");
  EXPECT_EQ(stored().size(), 2u) << "a note whose sync came goes";
}

// Two writes of one file under way in this process (the recent-files back-fill's,
// whose sync waits for its flush, and a lone save's): the first write's sync leaves
// the note to the other's, so a process ended before the back-fill's flush still
// leaves the file to the replay.
TEST_F(PendingLedgerTest, ANoteStaysUntilTheLastOfThisProcesssWritesOfTheFileIsSynced) {
  timeline_archive_pending_note_write(root(), "d", "x.psd");  // the back-fill's
  timeline_archive_pending_note_write(root(), "d", "x.psd");  // the save's
  ASSERT_EQ(stored(), (PendingLedger{{"d", "x.psd"}}));
  timeline_archive_pending_write_done(root(), "d", "x.psd");  // the save's sync
  ASSERT_EQ(stored(), (PendingLedger{{"d", "x.psd"}})) << "the back-fill's write is still to be synced";
  EXPECT_EQ(stored().front().kind, PendingEntryKind::note);
  EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), "d", "x.psd"));
  timeline_archive_pending_write_done(root(), "d", "x.psd");  // the back-fill's flush
  EXPECT_FALSE(fs::exists(ledger_path()));
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", "x.psd"));

  // A note of another process is never counted as this process's, and becomes a repair:
  // that process takes its note off at its own write's end, knowing nothing of this one.
  write_raw("[{\"driveId\":\"d\",\"fileName\":\"theirs.psd\",\"kind\":\"note\"}]");
  timeline_archive_pending_note_write(root(), "d", "theirs.psd");
  timeline_archive_pending_write_done(root(), "d", "theirs.psd");
  EXPECT_EQ(stored(), (PendingLedger{{"d", "theirs.psd"}}));
  EXPECT_EQ(stored().front().kind, PendingEntryKind::repair);
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", "theirs.psd"));
}

// A batch's sync takes off in one ledger write the notes of the files whose last write
// here it was; a file with another write still under way keeps its note, and an entry
// of another file or a repair stays.
TEST_F(PendingLedgerTest, ABatchsSyncTakesOffTheNotesOfTheFilesItEnded) {
  for (const char* file : {"a.psd", "b.psd", "b.psd", "c.psd"}) timeline_archive_pending_note_write(root(), "d", file);
  timeline_archive_pending_add(root(), "d", "c.psd");  // c's note became a repair
  timeline_archive_pending_add(root(), "d", "r.psd");
  const std::vector<PendingArchiveFile> synced = {{"d", "a.psd"}, {"d", "b.psd"}, {"d", "c.psd"}};
  timeline_archive_pending_writes_done(root(), synced);
  EXPECT_EQ(stored(), (PendingLedger{{"d", "b.psd"}, {"d", "c.psd"}, {"d", "r.psd"}}));
  EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), "d", "b.psd"));
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", "a.psd"));
  timeline_archive_pending_writes_done(root(), std::vector<PendingArchiveFile>{{"d", "b.psd"}});
  EXPECT_EQ(stored(), (PendingLedger{{"d", "c.psd"}, {"d", "r.psd"}}));
}

// A planned write not made whose file another writer may have written under the same
// note drops only this process's count: the note stays on the ledger for the replay,
// and a later sync of the file here no longer counts it.
TEST_F(PendingLedgerTest, AForgottenPlannedWriteLeavesItsNoteOnTheLedger) {
  const std::vector<PendingArchiveFile> files = {{"d", "p2.psd", std::nullopt}, {"d", "twice.psd", std::nullopt}};
  ASSERT_EQ(timeline_archive_pending_writes_noted(root(), files), (std::vector<bool>{true, true}));
  timeline_archive_pending_note_write(root(), "d", "twice.psd");  // a save of it under way too
  timeline_archive_pending_writes_forgotten(root(), files);
  EXPECT_EQ(stored(), (PendingLedger{{"d", "p2.psd"}, {"d", "twice.psd"}}));
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", "p2.psd"));
  EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), "d", "twice.psd")) << "the save's count stays";
  timeline_archive_pending_write_done(root(), "d", "p2.psd");
  EXPECT_EQ(stored(), (PendingLedger{{"d", "p2.psd"}, {"d", "twice.psd"}})) << "not counted here: left to the replay";
}

// The save of twice.psd under way above syncs after the forgotten write: its sync ends
// its own note only, and the entry, which another writer may have counted on, stays
// for the replay.
TEST_F(PendingLedgerTest, AForgottenWritesNoteOutlastsTheSyncOfAnotherWriteOfTheFileHere) {
  const std::vector<PendingArchiveFile> files = {{"d", "twice.psd", std::nullopt}};
  ASSERT_EQ(timeline_archive_pending_writes_noted(root(), files), (std::vector<bool>{true}));
  timeline_archive_pending_note_write(root(), "d", "twice.psd");  // a save of it under way too
  timeline_archive_pending_writes_forgotten(root(), files);
  timeline_archive_pending_write_done(root(), "d", "twice.psd");  // the save's sync
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", "twice.psd"));
  ASSERT_EQ(stored(), (PendingLedger{{"d", "twice.psd"}})) << "left to the replay";
  EXPECT_EQ(stored().front().kind, PendingEntryKind::repair);
}

// A whole sync of a noted write (the changes' own sync failed) ends that write's count
// only: while another write of the file is counted here (a capture's note held until
// its index write) the entry stays, as a note that the last count takes off; with none
// left here the entry goes, but for a note of another process.
TEST_F(PendingLedgerTest, AWholeSyncEndsItsOwnWritesCountOnly) {
  struct Case {
    const char* name;
    std::function<void()> before;  // the ledger and this process's counts before the sync
    bool stays;                    // the entry stays after the whole sync
    bool counted_after;            // and a write of the file is still counted here
  };
  const Case cases[] = {
      {"another write of the file counted here",
       [&] {
         timeline_archive_pending_note_write(root(), "d", "x.psd");
         timeline_archive_pending_note_write(root(), "d", "x.psd");
       },
       true, true},
      {"another write counted here, the note turned into a repair",
       [&] {
         timeline_archive_pending_note_write(root(), "d", "x.psd");
         timeline_archive_pending_note_write(root(), "d", "x.psd");
         timeline_archive_pending_add(root(), "d", "x.psd");
       },
       true, true},
      {"the last write counted here", [&] { timeline_archive_pending_note_write(root(), "d", "x.psd"); }, false,
       false},
      {"a repair, nothing counted here", [&] { timeline_archive_pending_add(root(), "d", "x.psd"); }, false, false},
      {"another process's note", [&] { write_raw(R"([{"driveId":"d","fileName":"x.psd","kind":"note"}])"); }, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    timeline_archive_pending_write_synced(root(), "d", "x.psd");
    EXPECT_EQ(timeline_archive_pending_write_under_way(root(), "d", "x.psd"), c.counted_after);
    if (!c.stays) {
      EXPECT_FALSE(fs::exists(ledger_path()));
      continue;
    }
    ASSERT_EQ(stored(), (PendingLedger{{"d", "x.psd"}}));
    EXPECT_EQ(stored().front().kind, PendingEntryKind::note);
    if (c.counted_after) {
      timeline_archive_pending_write_done(root(), "d", "x.psd");  // the last count here
      EXPECT_FALSE(fs::exists(ledger_path()));
    }
    timeline_archive_clear_pending(root(), "d", "x.psd");
  }
}

// The back-fill's notes of many files come in one ledger write (one new inode of the
// file); each noted file counts one write, as its own note would: its sync, or its
// release when it is not written after all, ends it, and another process's note is
// left to that process (not counted: the write then notes itself).
TEST_F(PendingLedgerTest, ManyFilesAreNotedInOneLedgerWriteEachCountedOnce) {
  write_raw("[{\"driveId\":\"d\",\"fileName\":\"theirs.psd\",\"kind\":\"note\"}]");
  timeline_archive_pending_note_write(root(), "d", "saving.psd");  // a lone save's, under way
  struct stat before {};
  ASSERT_EQ(::stat(ledger_path().c_str(), &before), 0);
  std::vector<PendingArchiveFile> files;
  for (int i = 0; i < 40; ++i) files.push_back({"d", "f" + std::to_string(i) + ".psd", std::nullopt});
  files.push_back({"d", "theirs.psd", std::nullopt});
  files.push_back({"d", "saving.psd", std::nullopt});
  const std::vector<bool> counted = timeline_archive_pending_writes_noted(root(), files);
  struct stat after {};
  ASSERT_EQ(::stat(ledger_path().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written";
  ASSERT_EQ(counted.size(), files.size());
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(counted[i]) << i;
  EXPECT_FALSE(counted[40]) << "another process's note is not this process's";
  EXPECT_TRUE(counted[41]) << "the save's note counts the back-fill's write too";
  PendingLedger ledger = stored();
  ASSERT_EQ(ledger.size(), 42u);
  for (const PendingArchiveFile& e : ledger) EXPECT_EQ(e.kind, PendingEntryKind::note) << e.file_name;

  // Nothing new to note: no write at all.
  struct stat same {};
  timeline_archive_pending_keep_note(root(), "d", "f0.psd");
  ASSERT_EQ(::stat(ledger_path().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, after.st_ino) << "a note still listed is not written again";
  // A note another process's replay took off comes back before its write, not counted again.
  PendingLedger without_f1 = stored();
  std::erase(without_f1, PendingArchiveFile{"d", "f1.psd", std::nullopt});
  {
    auto lock = timeline_archive_pending_lock(root());
    ASSERT_TRUE(timeline_archive_pending_save(root(), without_f1).ok());
  }
  timeline_archive_pending_keep_note(root(), "d", "f1.psd");
  EXPECT_EQ(stored().size(), 42u);

  // The 40 files' syncs (f39 not written after all: released the same way) and the
  // save's sync end every count: only the other process's note is left.
  std::vector<PendingArchiveFile> ended(files.begin(), files.begin() + 40);
  ended.push_back({"d", "saving.psd", std::nullopt});
  timeline_archive_pending_writes_done(root(), ended);
  EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), "d", "saving.psd")) << "the back-fill's write is still counted";
  timeline_archive_pending_write_done(root(), "d", "saving.psd");
  EXPECT_EQ(stored(), (PendingLedger{{"d", "theirs.psd"}}));
  for (const PendingArchiveFile& f : files) {
    if (f.file_name != "theirs.psd") EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d", f.file_name));
  }
}

// This process's write of a file another process's note lists (that process's stripe
// released, its sync still to come) fails once its bytes may have landed: the note
// becomes a repair, so the other write's changes-only sync leaves it to a whole sync.
TEST_F(PendingLedgerTest, AFailedWriteTurnsAnotherProcesssNoteOfTheFileIntoARepair) {
  write_raw("[{\"driveId\":\"d\",\"fileName\":\"x.psd\",\"kind\":\"note\"},"
            "{\"driveId\":\"d\",\"fileName\":\"y.psd\",\"kind\":\"note\"}]");
  timeline_archive_pending_note_write(root(), "d", "x.psd");
  timeline_archive_pending_write_failed(root(), "d", "x.psd");
  PendingLedger after = stored();
  ASSERT_EQ(after, (PendingLedger{{"d", "x.psd"}, {"d", "y.psd"}}));
  EXPECT_EQ(after[0].kind, PendingEntryKind::repair);
  EXPECT_EQ(after[1].kind, PendingEntryKind::note) << "another file's note is left";
}

// A repair queued for a file a note lists turns that note into a repair in its place:
// on a ledger over the bound because of notes, nothing is dropped for it, neither an
// older repair nor the entry just turned.
TEST_F(PendingLedgerTest, ANoteTurnedIntoARepairOnALedgerOverTheBoundDropsNothing) {
  struct Case {
    const char* name;
    bool older_repair;
  };
  for (const Case& c : {Case{"an older repair first", true}, Case{"notes only", false}}) {
    SCOPED_TRACE(c.name);
    std::string text = "[";
    if (c.older_repair) text += "{\"driveId\":\"d\",\"fileName\":\"old\",\"kind\":\"repair\"},";
    for (int i = 0; i < 201; ++i)
      text += std::string(i ? "," : "") + "{\"driveId\":\"d\",\"fileName\":\"n" + std::to_string(i) +
              "\",\"kind\":\"note\"}";
    write_raw(text + "]");
    const size_t before = stored().size();
    timeline_archive_pending_add(root(), "d", "n0");
    PendingLedger after = stored();
    ASSERT_EQ(after.size(), before);
    const auto turned = std::find(after.begin(), after.end(), PendingArchiveFile{"d", "n0"});
    ASSERT_NE(turned, after.end());
    EXPECT_EQ(turned->kind, PendingEntryKind::repair);
    if (c.older_repair) {
      EXPECT_EQ(after.front(), (PendingArchiveFile{"d", "old"}));
    }
  }
}

TEST_F(PendingLedgerTest, ClearingComparesUntrimmedAndDeletesTheFileWhenEmpty) {
  timeline_archive_pending_add(root(), "d1", "a.psd");
  timeline_archive_pending_add(root(), "d2", "b.psd");
  timeline_archive_clear_pending(root(), " d1", "a.psd");  // not the queued (trimmed) pair
  EXPECT_EQ(stored().size(), 2u);
  timeline_archive_clear_pending(root(), "d1", "a.psd");
  EXPECT_EQ(stored(), (PendingLedger{{"d2", "b.psd"}}));
  timeline_archive_clear_pending(root(), "d2", "b.psd");
  EXPECT_FALSE(fs::exists(ledger_path())) << "an empty ledger is deleted, never written as []";
  timeline_archive_clear_pending(root(), "d2", "b.psd");  // nothing to clear, no file
  EXPECT_FALSE(fs::exists(ledger_path()));
}

TEST_F(PendingLedgerTest, UnreadableFileReadsEmptyIsKeptAsideAndIsReplacedByTheNextEntry) {
  const std::vector<std::string> bad = {
      "{not json",
      "{\"driveId\":\"d\",\"fileName\":\"f\"}",
      "[{\"driveId\":\"d\"}]",
      "[{\"driveId\":\"d\",\"fileName\":7}]",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    for (const auto& old : set_aside_files()) fs::remove(old);
    write_raw(text);
    EXPECT_TRUE(stored().empty());
    auto kept = set_aside_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), text) << "the bad bytes are kept";
    timeline_archive_pending_add(root(), "d1", "a.psd");
    EXPECT_EQ(stored(), (PendingLedger{{"d1", "a.psd"}}));
    fs::remove(ledger_path());
  }
}

// A ledger a newer version wrote, with an entry of a kind this version does not know:
// the known entries are read and kept working, the other one is written back as it
// was read with every write and never taken off here, and standard error says so.
TEST_F(PendingLedgerTest, AnEntryOfAKindThisVersionDoesNotKnowIsKeptAsItIsBesideTheOthers) {
  const std::string newer = R"({"driveId":"d","fileName":"n.psd","kind":"rebuild","since":[5,{"x":null}]})";
  write_raw(R"([{"driveId":"d","fileName":"a.psd","kind":"note"},)" + newer +
            R"(,{"driveId":"d","fileName":"r.psd","kind":"repair"}])");
  ::testing::internal::CaptureStderr();
  PendingLedger read = stored();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read, (PendingLedger{{"d", "a.psd", PendingEntryKind::note}, {"d", "r.psd", PendingEntryKind::repair}}));
  EXPECT_EQ(read[0].kind, PendingEntryKind::note);
  ASSERT_EQ(read.of_other_kinds.size(), 1u);
  EXPECT_EQ(read.of_other_kinds[0].drive_id, "d");
  EXPECT_EQ(read.of_other_kinds[0].file_name, "n.psd");
  EXPECT_TRUE(read.lists("d", "n.psd"));
  EXPECT_NE(said.find("archive pending sync ledger keeps 1 entries of a kind this version does not know "
                      "(\"rebuild\"); they stay as they are"),
            std::string::npos)
      << said;
  EXPECT_TRUE(set_aside_files().empty()) << "nothing set aside";

  const auto entries_of_file = [&] {
    auto parsed = nlohmann::json::parse(read_text(ledger_path()), nullptr, false);
    EXPECT_TRUE(parsed.is_array());
    return parsed;
  };
  timeline_archive_pending_add(root(), "d", "b.psd");
  nlohmann::json written = entries_of_file();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_NE(std::find(written.begin(), written.end(), nlohmann::json::parse(newer)), written.end())
      << "the newer entry is written back as it was read";
  EXPECT_EQ(stored().size(), 3u);

  // Taking every file off leaves the newer entry, and its file.
  for (const char* file : {"a.psd", "r.psd", "b.psd", "n.psd"}) timeline_archive_clear_pending(root(), "d", file);
  EXPECT_TRUE(stored().empty());
  written = entries_of_file();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], nlohmann::json::parse(newer));

  // A known entry that does not read still sets the whole file aside.
  const std::string broken = "[" + newer + R"(,{"driveId":"d"}])";
  write_raw(broken);
  EXPECT_TRUE(stored().empty());
  ASSERT_EQ(set_aside_files().size(), 1u);
  EXPECT_EQ(read_text(set_aside_files()[0]), broken);
}

// The ledger stays oldest first: an entry of another kind is written back in its place
// among the known entries, whatever was taken off around it, and entries added since
// come after it.
TEST_F(PendingLedgerTest, AnEntryOfAnotherKindKeepsItsPlaceInTheLedgersOrder) {
  const auto entry = [](const char* file, const char* kind) {
    return nlohmann::json{{"driveId", "d"}, {"fileName", file}, {"kind", kind}};
  };
  const auto written_files = [&] {
    std::vector<std::string> files;
    for (const auto& e : nlohmann::json::parse(read_text(ledger_path()))) files.push_back(e.value("fileName", ""));
    return files;
  };
  const nlohmann::json ledger = {entry("a.psd", "note"), entry("x.psd", "rebuild"), entry("r.psd", "repair"),
                                 entry("y.psd", "rebuild")};
  write_raw(ledger.dump());
  ::testing::internal::CaptureStderr();
  timeline_archive_pending_add(root(), "d", "b.psd");
  EXPECT_EQ(written_files(), (std::vector<std::string>{"a.psd", "x.psd", "r.psd", "y.psd", "b.psd"}));
  timeline_archive_clear_pending(root(), "d", "r.psd");
  EXPECT_EQ(written_files(), (std::vector<std::string>{"a.psd", "x.psd", "y.psd", "b.psd"}));
  timeline_archive_clear_pending(root(), "d", "a.psd");
  timeline_archive_pending_add(root(), "d", "c.psd");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written_files(), (std::vector<std::string>{"x.psd", "y.psd", "b.psd", "c.psd"}));
}

TEST_F(PendingLedgerTest, UnknownKeysAreIgnored) {
  write_raw("[{\"fileName\":\"a.psd\",\"extra\":[1],\"driveId\":\"d1\"}]");
  EXPECT_EQ(stored(), (PendingLedger{{"d1", "a.psd"}}));
}

}  // namespace
}  // namespace kelvo::archive
