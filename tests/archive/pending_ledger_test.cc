// The pending ledger's file: queueing, clearing, the 200-entry cap, the deleted empty
// file and what an unreadable file turns into.
#include "archive/pending_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "archive_sync_fixture.h"
#include "base/atomic_file.h"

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
            "[\n  {\n    \"driveId\": \"d1\",\n    \"fileName\": \"a.psd\"\n  },\n"
            "  {\n    \"driveId\": \"d2\",\n    \"fileName\": \"b.psd\"\n  }\n]");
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

TEST_F(PendingLedgerTest, UnknownKeysAreIgnored) {
  write_raw("[{\"fileName\":\"a.psd\",\"extra\":[1],\"driveId\":\"d1\"}]");
  EXPECT_EQ(stored(), (PendingLedger{{"d1", "a.psd"}}));
}

}  // namespace
}  // namespace kelvo::archive
