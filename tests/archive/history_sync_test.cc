// The archive following the history documents: every captured version, every write
// of a document, the double failure that queues a file, and the drain that repairs it.
#include "archive/history_sync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "archive/catalog_rebuild.h"
#include "archive/content_hash_fill.h"
#include "archive/pending_ledger.h"
#include "archive_sync_fixture.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_print.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_lock_stripes.h"
#include "base/atomic_file.h"
#include "base/file_lock.h"
#include "base/json.h"
#include "history/location/storage_pools_config.h"
#include "history/hooks/pending_replay_hooks.h"
#include "history/index/history_index_lock.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kSyncMorning = 1741503600000;  // 2025-03-09T07:00:00Z

class HistorySyncTest : public testing::ArchiveSyncTest {
 protected:
  // Saves `doc` the way every history write does (the installed archive follows it).
  void persist(const history::LocalHistory& doc) {
    auto saved = history::local_history_persist(*state_, history::local_history_rel_path(doc.drive_id, doc.file_name),
                                                doc, history::load_history_storage_pools_config(root()));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
  }
  PendingLedger ledger() const {
    auto lock = timeline_archive_pending_lock(root());
    EXPECT_TRUE(lock.ok());
    return timeline_archive_pending_read(root());
  }
  // Puts a folder with content where the archive's database belongs: it can neither be
  // opened nor deleted, so every archive operation fails until it is removed.
  void break_archive() const {
    fs::create_directories(data_file(kTimelineArchiveRel) / "blocker");
  }
  void mend_archive() const { fs::remove_all(data_file(kTimelineArchiveRel)); }
  // Makes the archive refuse to write the version `version_id` (a trigger in the real
  // database), or lets it again.
  void refuse_version(const std::string& version_id) const {
    run_sql("CREATE TRIGGER refuse_one BEFORE INSERT ON timeline_versions WHEN NEW.version_id = '" + version_id +
            "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  void accept_all() const { run_sql("DROP TRIGGER refuse_one"); }
  void run_sql(const std::string& sql) const {
    auto session = open_archive_session(*state_);
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE(sqlite_exec(session->conn.handle(), sql.c_str()).ok()) << sql;
  }
  int64_t day_count(const std::string& day) const {
    return archive_int(
        "SELECT version_count FROM timeline_period_rollups WHERE period_kind = 'day' AND period_key = ?1", {day});
  }
};

TEST_F(HistorySyncTest, EachWriteBringsTheFilesRowsInLine) {
  auto doc = make_doc("d1", "a.psd",
                      {make_version("v1", kSyncMorning), make_version("v2", kSyncMorning + 1), make_version("v3", kSyncMorning + 2)});
  persist(doc);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v1", "v2", "v3"}));
  EXPECT_EQ(day_count("2025-03-09"), 3);

  doc.versions.erase(doc.versions.begin() + 1);
  doc.versions[0].note = "approved by client";
  doc.versions[0].pinned = true;
  persist(doc);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v1", "v3"}));
  EXPECT_EQ(strings("SELECT note FROM timeline_versions WHERE version_id = 'v1'"),
            (std::vector<std::string>{"approved by client"}));
  EXPECT_EQ(archive_int("SELECT pinned FROM timeline_versions WHERE version_id = 'v1'"), 1);
  EXPECT_EQ(day_count("2025-03-09"), 2) << "the deleted version left the roll-ups";
  EXPECT_EQ(archive_int("SELECT annotated_count FROM timeline_period_rollups WHERE period_kind = 'year'"), 1);
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_versions_fts WHERE version_id = 'v2'"), 0);
}

TEST_F(HistorySyncTest, DocumentWithoutVersionsDropsTheFile) {
  auto doc = make_doc("d1", "a.psd", {make_version("v1", kSyncMorning), make_version("v2", kSyncMorning + 1)});
  persist(doc);
  doc.versions.clear();
  auto synced = timeline_archive_sync_file_history(*state_, doc);
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_TRUE(archived_ids("d1", "a.psd").empty());
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_files"), 0);
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_period_rollups"), 0);
}

TEST_F(HistorySyncTest, TheProgramsOwnFilesAreNeverIndexed) {
  auto synced = timeline_archive_sync_file_history(
      *state_, make_doc("d1", "History/local/d1/x/history.json", {make_version("v1", kSyncMorning)}));
  ASSERT_TRUE(synced.ok());
  EXPECT_FALSE(fs::exists(data_file(history::kArchiveActivityCatalogPartsRel)));
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_versions"), 0);
}

TEST_F(HistorySyncTest, ADoubleFailureQueuesTheFileAndTheDrainRepairsIt) {
  auto doc = make_doc("d1", "a.psd", {make_version("v1", kSyncMorning), make_version("v2", kSyncMorning + 1)});
  break_archive();
  ::testing::internal::CaptureStderr();
  persist(doc);  // the history write stands
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("archive index sync failed after history write; queued for repair drive=d1 file=a.psd\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "a.psd"}}));
  EXPECT_EQ(history::local_history_load(root(), "d1", "a.psd")->versions.size(), 2u);

  timeline_archive_drain_pending(*state_);  // still broken: the entry stays
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "a.psd"}}));

  // Failing again: the file is listed already, the ledger file stays as it was, the
  // line is written again. A blank file name is never queued, but still reported.
  const auto before = fs::last_write_time(data_file(kTimelineArchivePendingRel));
  ::testing::internal::CaptureStderr();
  archive::timeline_archive_sync_after_history_write(*state_, doc);
  archive::timeline_archive_sync_after_history_write(*state_, make_doc("d1", "  ", {make_version("b1", kSyncMorning)}));
  const std::string again = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(again.find("queued for repair drive=d1 file=a.psd\n"), std::string::npos) << again;
  EXPECT_NE(again.find("queued for repair drive=d1 file=  \n"), std::string::npos) << again;
  EXPECT_EQ(fs::last_write_time(data_file(kTimelineArchivePendingRel)), before);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "a.psd"}}));

  mend_archive();
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel))) << "the last entry deletes the file";
}

TEST_F(HistorySyncTest, AFailureHalfwayThroughADocumentLeavesTheArchiveAsItWas) {
  auto doc = make_doc("d1", "a.psd", {make_version("v0", kSyncMorning)});
  persist(doc);
  refuse_version("v2");
  doc.versions[0].note = "changed";
  doc.versions.push_back(make_version("v1", kSyncMorning + 1));
  doc.versions.push_back(make_version("v2", kSyncMorning + 2));
  auto synced = timeline_archive_sync_file_history(*state_, doc);
  ASSERT_FALSE(synced.ok());
  EXPECT_NE(synced.error().message.find("refused by the test"), std::string::npos) << synced.error().message;
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v0"})) << "v1 was rolled back with v2";
  EXPECT_EQ(strings("SELECT note FROM timeline_versions WHERE version_id = 'v0'"), (std::vector<std::string>{""}));
  EXPECT_EQ(day_count("2025-03-09"), 1);

  // The same failure after a history write queues the file; once the archive accepts
  // the version again, the drain brings it in line.
  ::testing::internal::CaptureStderr();
  persist(doc);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "a.psd"}}));
  accept_all();
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v0", "v1", "v2"}));
  EXPECT_EQ(strings("SELECT note FROM timeline_versions WHERE version_id = 'v0'"),
            (std::vector<std::string>{"changed"}));
  EXPECT_EQ(day_count("2025-03-09"), 3);
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

TEST_F(HistorySyncTest, ADrainKeepsFailingEntriesInPlaceAndDropsTheRepairedOnes) {
  persist(make_doc("d1", "a.psd", {make_version("a1", kSyncMorning)}));
  persist(make_doc("d1", "b.psd", {make_version("b1", kSyncMorning)}));
  persist(make_doc("d1", "c.psd", {make_version("c1", kSyncMorning)}));
  refuse_version("b1");
  timeline_archive_pending_add(root(), "d1", "a.psd");
  timeline_archive_pending_add(root(), "d1", "b.psd");
  timeline_archive_pending_add(root(), "d1", "c.psd");
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "b.psd"}}));
}

// A newer version's entry that names no file (a whole drive's kind) beside a repair:
// nothing is set aside, the repair is replayed, the other entry is written back as it
// was, and it stands for every file of its drive until the version that knows it acts.
TEST_F(HistorySyncTest, AnEntryOfAnotherKindNamingNoFileKeepsTheRepairsBesideIt) {
  break_archive();
  ::testing::internal::CaptureStderr();
  persist(make_doc("d1", "a.psd", {make_version("v1", kSyncMorning)}));
  (void)::testing::internal::GetCapturedStderr();
  mend_archive();
  const std::string whole_drive = R"({"driveId":"d1","kind":"sweepDrive"})";
  ASSERT_TRUE(write_file_atomic_at(data_file(kTimelineArchivePendingRel),
                                   R"([{"driveId":"d1","fileName":"a.psd","kind":"repair"},)" + whole_drive + "]")
                  .ok());
  ::testing::internal::CaptureStderr();
  const PendingLedger read = ledger();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read, (PendingLedger{{"d1", "a.psd", PendingEntryKind::repair}}));
  ASSERT_EQ(read.of_other_kinds.size(), 1u);
  EXPECT_TRUE(read.lists("d1", "other.psd")) << "it may stand for any file of its drive";
  EXPECT_FALSE(read.lists("d2", "other.psd"));

  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"v1"})) << "the repair was replayed";
  EXPECT_EQ(nlohmann::json::parse(read_text(data_file(kTimelineArchivePendingRel))), nlohmann::json::parse("[" + whole_drive + "]"));
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(data_file(kTimelineArchivePendingRel).parent_path()))
    set_aside |= entry.path().filename().string().starts_with("timeline_archive_pending.json.corrupt.");
  EXPECT_FALSE(set_aside);
}

TEST_F(HistorySyncTest, WritesOfManyFilesAtOnceLoseNothing) {
  constexpr int kFiles = 6;
  constexpr int kWrites = 4;
  std::vector<std::thread> writers;
  for (int f = 0; f < kFiles; ++f) {
    writers.emplace_back([this, f] {
      auto doc = make_doc("d1", "file" + std::to_string(f) + ".psd", {});
      for (int w = 0; w < kWrites; ++w) {
        doc.versions.push_back(make_version("f" + std::to_string(f) + "v" + std::to_string(w), kSyncMorning + w));
        persist(doc);
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto c = catalog();
  EXPECT_EQ(c.file_versions.size(), static_cast<size_t>(kFiles)) << "no sync lost another's catalogue entries";
  EXPECT_EQ(c.days.at("2025-03-09").version_count, static_cast<uint32_t>(kFiles * kWrites));
  EXPECT_EQ(c.day_files.at("2025-03-09").size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_versions"), kFiles * kWrites);
  EXPECT_EQ(day_count("2025-03-09"), kFiles * kWrites);
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

TEST_F(HistorySyncTest, ASuccessfulWriteTakesTheFileOffTheLedger) {
  timeline_archive_pending_add(root(), "d1", "a.psd");
  timeline_archive_pending_add(root(), "d1", "b.psd");
  persist(make_doc("d1", "a.psd", {make_version("v1", kSyncMorning)}));
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "b.psd"}}));
}

// A write is noted on the ledger before it is made; its sync takes the note off, a
// replay meanwhile leaves it to that sync, and a repair queued earlier outlasts a
// changes-only sync of a later write.
TEST_F(HistorySyncTest, AWriteIsNotedBeforeItIsMadeAndItsSyncTakesTheNoteOff) {
  const auto doc = make_doc("d1", " a.psd", {make_version("v1", kSyncMorning)});
  history::HistoryDocumentChanges changes;
  changes.written_version_ids = {"v1"};
  timeline_archive_note_history_write(*state_, doc.drive_id, doc.file_name);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", " a.psd"}})) << "the name as it is, for the replay to find";
  write_doc(doc);
  timeline_archive_drain_pending(*state_);  // the write's own sync is still to come
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", " a.psd"}}));
  archive::timeline_archive_sync_changes_after_history_write(*state_, doc, changes);
  EXPECT_EQ(archived_ids("d1", " a.psd"), (std::vector<std::string>{"v1"}));
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));

  // The program's own files are never noted.
  timeline_archive_note_history_write(*state_, "d1", "History/local/d1/x/history.json");
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));

  timeline_archive_pending_add(root(), "d1", "b.psd");  // a repair queued by a failure
  const auto b = make_doc("d1", "b.psd", {make_version("b1", kSyncMorning)});
  timeline_archive_note_history_write(*state_, b.drive_id, b.file_name);
  write_doc(b);
  changes.written_version_ids = {"b1"};
  archive::timeline_archive_sync_changes_after_history_write(*state_, b, changes);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "b.psd"}}));
  timeline_archive_drain_pending(*state_);
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

// Every writer holds its file's stripe from its note to its sync: a replay that finds
// the stripe busy (a save under way in another thread, or in another process holding
// the stripe's flock) leaves the entry and the archive alone; once the stripe is free
// the replay syncs the file and takes the entry off.
TEST_F(HistorySyncTest, AReplayLeavesAnEntryWhoseFileIsBeingWrittenToThatWrite) {
  const auto doc = make_doc("d1", "busy.psd", {make_version("r1", kSyncMorning)});
  write_doc(doc);
  timeline_archive_pending_add(root(), "d1", "busy.psd");  // another process's note
  const PendingLedger listed{{"d1", "busy.psd"}};

  {  // another thread of this process holds the stripe
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread writer([&] {
      auto stripe = history::history_file_lock(root(), "d1", "busy.psd");
      std::unique_lock<std::mutex> lk(m);
      held = bool(stripe);
      cv.notify_all();
      cv.wait(lk, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return held; });
    }
    timeline_archive_drain_pending(*state_);
    EXPECT_EQ(ledger(), listed);
    EXPECT_TRUE(archived_ids("d1", "busy.psd").empty());
    {
      std::lock_guard<std::mutex> lk(m);
      done = true;
    }
    cv.notify_all();
    writer.join();
  }

  {  // another process holds the stripe's flock
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const auto lock_file =
        history::history_stripe_lock_file(root(), history::history_lock_stripe_index("d1", "busy.psd"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto held = FileLock::acquire(lock_file);
      const char c = held.ok() ? 'y' : 'n';
      (void)!::write(up[1], &c, 1);
      char wait_for;
      (void)!::read(down[0], &wait_for, 1);
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    timeline_archive_drain_pending(*state_);
    EXPECT_EQ(ledger(), listed);
    EXPECT_TRUE(archived_ids("d1", "busy.psd").empty());
    (void)!::write(down[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  }

  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(archived_ids("d1", "busy.psd"), (std::vector<std::string>{"r1"}));
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

// A note another process's replay took off is put back by the next write's note; a
// write that fails after its note leaves the entry as a repair, which a later write's
// changes-only sync does not take off (only a whole sync or a replay does).
TEST_F(HistorySyncTest, AFailedWriteLeavesARepairAndALaterNoteIsAlwaysWritten) {
  timeline_archive_note_history_write(*state_, "d1", "a.psd");
  timeline_archive_clear_pending(root(), "d1", "a.psd");  // another process's replay
  timeline_archive_note_history_write(*state_, "d1", "a.psd");
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "a.psd"}}));
  // Each write's sync (both are this process's, so the note leaves after the second).
  timeline_archive_pending_write_done(root(), "d1", "a.psd");
  timeline_archive_pending_write_done(root(), "d1", "a.psd");
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));

  // A folder with content where the document goes: the write fails after its note.
  const auto doc_file = data_file(history::local_history_rel_path("d1", "b.psd"));
  fs::create_directories(doc_file / "blocker");
  const auto b1 = make_doc("d1", "b.psd", {make_version("b1", kSyncMorning)});
  auto failed = history::local_history_persist(*state_, history::local_history_rel_path("d1", "b.psd"), b1,
                                               history::load_history_storage_pools_config(root()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "b.psd"}}));
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), "d1", "b.psd")) << "no longer this process's own";
  fs::remove_all(doc_file);

  const auto b2 = make_doc("d1", "b.psd", {make_version("b2", kSyncMorning + 1000), make_version("b1", kSyncMorning)});
  timeline_archive_note_history_write(*state_, "d1", "b.psd");
  write_doc(b2);
  history::HistoryDocumentChanges changes;
  changes.written_version_ids = {"b2"};
  archive::timeline_archive_sync_changes_after_history_write(*state_, b2, changes);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "b.psd"}})) << "the repair outlasts a changes-only sync";
  timeline_archive_drain_pending(*state_);
  auto ids = archived_ids("d1", "b.psd");
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

TEST_F(HistorySyncTest, DrainRemovesAFileThatHasNoHistoryLeftAndKeepsItsCatalogue) {
  persist(make_doc("d1", "gone.psd", {make_version("g1", kSyncMorning), make_version("g2", kSyncMorning + 1)}));
  persist(make_doc("d1", "kept.psd", {make_version("k1", kSyncMorning + 2)}));
  fs::remove(data_file(history::local_history_rel_path("d1", "gone.psd")));
  timeline_archive_pending_add(root(), "d1", "gone.psd");
  timeline_archive_drain_pending(*state_);
  EXPECT_TRUE(archived_ids("d1", "gone.psd").empty());
  EXPECT_EQ(archive_int("SELECT count(*) FROM timeline_files WHERE file_name = 'gone.psd'"), 0);
  EXPECT_EQ(archived_ids("d1", "kept.psd"), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(catalog().file_versions.contains(history::archive_catalog_file_key("d1", "gone.psd")));
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

TEST_F(HistorySyncTest, DrainFindsADocumentOutsideItsUsualPlace) {
  // Only in a parked copy of the history folder.
  auto doc = make_doc("d1", "a.psd", {make_version("p1", kSyncMorning)});
  const fs::path parked = root() / "History.recovery_backup.1" / "local" / history::drive_path_segment("d1") /
                          history::sanitize_file_path_segment("a.psd") / "history.json";
  write_doc_at(parked, doc);
  timeline_archive_pending_add(root(), "d1", "a.psd");
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(archived_ids("d1", "a.psd"), (std::vector<std::string>{"p1"}));
}

// The versions of a listing case: id, seconds after kSyncMorning, reason, content.
struct ListedVersion {
  const char* id;
  uint64_t second;
  const char* reason;
  const char* content;
  bool pinned = false;
};

class ArchiveListingTest : public HistorySyncTest {
 protected:
  static history::LocalHistoryVersion listed_version(const ListedVersion& v) {
    auto out = make_version(v.id, kSyncMorning + v.second * 1000);
    out.reason = v.reason;
    out.content_hash = std::string(v.content);
    out.pinned = v.pinned;
    return out;
  }
  // The ids the file's timeline lists (the version page's folding), sorted.
  std::vector<std::string> timeline_ids(const history::LocalHistory& doc) {
    write_doc(doc);
    auto listed = history::local_history_get(*state_, doc.drive_id, doc.file_name, {.fold_near_duplicates = true});
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> ids;
    if (listed.ok())
      for (const auto& v : listed->versions) ids.push_back(v.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t year_count() const {
    return archive_int("SELECT COALESCE(SUM(version_count), 0) FROM timeline_period_rollups WHERE period_kind = 'year'");
  }
};

// The archive lists and counts what the timeline lists: only saves that add nothing
// fold away; checkpoints, restore backups, pinned versions and distinct content stay.
TEST_F(ArchiveListingTest, TheArchiveHoldsAndCountsExactlyWhatTheTimelineLists) {
  struct Case {
    const char* what;
    const char* drive;
    std::vector<ListedVersion> versions;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"a save that adds nothing folds into the later one", "d1",
       {{"a1", 0, "auto_saved", "h1"}, {"a2", 10, "auto_saved", "h1"}}, {"a2"}},
      {"a checkpoint and a restore backup of the same content both stay", "d1",
       {{"b1", 0, "auto_saved", "h1"}, {"b2", 1, "manual_backup", "h1"}, {"b3", 2, "risk_checkpoint", "h1"}},
       {"b2", "b3"}},
      {"different content is never folded", "d1", {{"c1", 0, "saved", "h1"}, {"c2", 1, "saved", "h2"}}, {"c1", "c2"}},
      {"a pinned save stays in the place of the later one", "d1",
       {{"d1", 0, "auto_saved", "h1", true}, {"d2", 10, "auto_saved", "h1"}}, {"d1"}},
      {"a reason the drive does not show is left out", "drive_local_x",
       {{"e1", 0, "saved", "h1"}, {"e2", 60, "live_guard", "h2"}}, {"e1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<history::LocalHistoryVersion> versions;
    for (const auto& v : c.versions) versions.push_back(listed_version(v));
    const auto doc = make_doc(c.drive, std::string(c.what) + ".png", versions);
    EXPECT_EQ(timeline_ids(doc), c.listed);
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());
    EXPECT_EQ(archived_ids(c.drive, doc.file_name), c.listed);
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, make_doc(c.drive, doc.file_name, {})).ok());
  }
}

// A save syncs only what it changed, yet the versions it folds away (however far the
// run of equal saves reaches) leave the archive, and come back when it is deleted.
TEST_F(ArchiveListingTest, ASaveThatFoldsOlderVersionsAwayMovesTheArchiveWithIt) {
  // Equal content saved every 30 s: the newest stays, the next folds into it, the one
  // after that is too far from the newest and stays.
  auto doc = make_doc("d1", "run.png",
                      {listed_version({"r1", 0, "auto_saved", "h1"}), listed_version({"r2", 30, "auto_saved", "h1"}),
                       listed_version({"r3", 60, "auto_saved", "h1"})});
  ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());
  EXPECT_EQ(archived_ids("d1", "run.png"), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(archived_ids("d1", "run.png"), timeline_ids(doc));

  // One more save 30 s later turns every state of the run, r1 90 s away included.
  doc.versions.push_back(listed_version({"r4", 90, "auto_saved", "h1"}));
  ASSERT_TRUE(timeline_archive_sync_file_changes(*state_, doc, {.written_version_ids = {"r4"}}).ok());
  EXPECT_EQ(archived_ids("d1", "run.png"), (std::vector<std::string>{"r2", "r4"}));
  EXPECT_EQ(archived_ids("d1", "run.png"), timeline_ids(doc));
  EXPECT_EQ(year_count(), 2);

  // Deleting it brings the run back as it was.
  doc.versions.pop_back();
  ASSERT_TRUE(timeline_archive_sync_file_changes(*state_, doc, {.removed_version_ids = {"r4"}}).ok());
  EXPECT_EQ(archived_ids("d1", "run.png"), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(archived_ids("d1", "run.png"), timeline_ids(doc));
  EXPECT_EQ(year_count(), 2);
}

// A sync of what a save changed leaves the archive as a sync of the whole document
// does, however many versions the save wrote (few, or more than are looked up one by
// one), a written id named twice or no longer in the document, and a removal among them;
// with the versions oldest first and newest first (as a saved document holds them, where
// only the runs around the changes are walked).
TEST_F(ArchiveListingTest, ASyncOfTheChangesAgreesWithAWholeSync) {
  struct Case {
    const char* what;
    size_t added;                            // new saves of new content, one a minute
    std::vector<std::string> extra_written;  // ids named as written besides them
    bool note_on_oldest = false;             // the oldest version gets a note as well
    bool remove_second = false;              // the second version goes
  };
  const Case cases[] = {
      {"one new save", 1, {}},
      {"twelve new saves", 12, {}},
      {"a new save named twice", 1, {"n0"}},
      {"a written id the document no longer holds", 2, {"gone"}},
      {"ten new saves, a note and a removal", 10, {"o0"}, true, true},
  };
  int file = 0;
  for (const bool newest_first : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (newest_first ? ", newest first" : ", oldest first"));
    std::vector<history::LocalHistoryVersion> base;
    for (int i = 0; i < 20; ++i)
      base.push_back(listed_version({"o", static_cast<uint64_t>(i * 20), i % 3 == 0 ? "auto_saved" : "saved",
                                     i % 4 == 0 ? "h1" : "h2"}));
    // Version ids are the archive's keys: each case's its own.
    const std::string prefix = "c" + std::to_string(file) + "_";
    for (int i = 0; i < 20; ++i) base[i].id = prefix + "o" + std::to_string(i);
    const std::string name = "changes_" + std::to_string(file++) + ".png";
    auto doc = make_doc("d1", name, base);
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());

    history::HistoryDocumentChanges changes;
    for (size_t i = 0; i < c.added; ++i) {
      auto v = listed_version({"n", 400 + i * 60, "saved", "h3"});
      v.id = prefix + "n" + std::to_string(i);
      v.content_hash = "new" + std::to_string(i);
      doc.versions.push_back(v);
      changes.written_version_ids.push_back(v.id);
    }
    for (const auto& id : c.extra_written) changes.written_version_ids.push_back(prefix + id);
    if (c.note_on_oldest) {
      doc.versions[0].note = "sent to the client";
      changes.written_version_ids.push_back(doc.versions[0].id);
    }
    if (c.remove_second) {
      changes.removed_version_ids.push_back(doc.versions[1].id);
      doc.versions.erase(doc.versions.begin() + 1);
    }
    if (newest_first) {
      std::stable_sort(doc.versions.begin(), doc.versions.end(),
                       [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
    }
    ASSERT_TRUE(timeline_archive_sync_file_changes(*state_, doc, changes).ok());

    // What the whole sync writes is the truth: after the changes' sync it changes nothing.
    const auto rows = [&] {
      return strings("SELECT v.version_id || ' ' || COALESCE(v.note, '') || ' ' || v.ts_ms FROM timeline_versions v "
                     "JOIN timeline_files f ON f.file_id = v.file_id WHERE f.file_name = ?1 ORDER BY v.version_id",
                     {name});
    };
    const std::vector<std::string> after_changes = rows();
    const int64_t counted = year_count();
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());
    EXPECT_EQ(after_changes, rows());
    EXPECT_EQ(counted, year_count());
    EXPECT_EQ(archived_ids("d1", name), timeline_ids(doc));
  }
}

// An archive an older program made keeps no content hashes: opening it adds the
// column and marks its rows for the fill, rows written from then on carry their
// version's hash, and the fill gives the older rows the hash their documents hold
// (each version's own, in lower case; a version without one stays without), once.
// A rebuild from the documents fills every row too.
TEST_F(HistorySyncTest, AnOlderArchiveGainsItsVersionsContentHashesFromTheDocuments) {
  const std::string a1(64, 'a');
  const std::string b1 = std::string(32, 'B') + std::string(32, '0');
  auto with_hash = [](history::LocalHistoryVersion v, const std::string& hash) {
    v.content_hash = hash;
    return v;
  };
  const auto poster = make_doc("d1", "poster.psd",
                               {with_hash(make_version("v1", kSyncMorning), a1), make_version("v2", kSyncMorning + 1000)});
  const auto logo = make_doc("d1", "logo.ai", {with_hash(make_version("w1", kSyncMorning + 2000), b1)});
  persist(poster);
  persist(logo);
  const auto hash_of = [&](const std::string& id) {
    auto found = strings("SELECT COALESCE(content_hash, '(none)') FROM timeline_versions WHERE version_id = ?1", {id});
    return found.empty() ? std::string("(no row)") : found.front();
  };
  EXPECT_EQ(hash_of("v1"), a1) << "a row written from a document carries its hash";
  EXPECT_EQ(hash_of("w1"), std::string(32, 'b') + std::string(32, '0'));
  EXPECT_EQ(hash_of("v2"), "(none)");
  // The catalogue's stubs keep the hashes too.
  const auto part = catalog_part("d1", "poster.psd");
  const auto& stubs = part.file_versions.at(history::archive_catalog_file_key("d1", "poster.psd"));
  ASSERT_EQ(stubs.size(), 2u);
  EXPECT_EQ(stubs[0].content_hash, a1);
  EXPECT_EQ(stubs[1].content_hash, "");

  // The table as an older program made it, by a plain connection.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(data_file(kTimelineArchiveRel).c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE timeline_versions DROP COLUMN content_hash", nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  EXPECT_EQ(hash_of("v1"), "(none)") << "the column is back, the older rows without their hashes";
  EXPECT_EQ(strings("SELECT value FROM timeline_meta WHERE key = ?1", {std::string(kContentHashFillMetaKey)}),
            std::vector<std::string>{"0"});
  const std::string c1(64, 'c');
  persist(make_doc("d1", "cover.png", {with_hash(make_version("x1", kSyncMorning + 3000), c1)}));
  EXPECT_EQ(hash_of("x1"), c1) << "a row written after the open carries its hash at once";

  auto filled = timeline_archive_fill_content_hashes(*state_);
  ASSERT_TRUE(filled.ok()) << filled.error().message;
  EXPECT_TRUE(filled->done);
  EXPECT_EQ(filled->rows, 2u);
  EXPECT_EQ(filled->files, 3u);
  EXPECT_EQ(hash_of("v1"), a1);
  EXPECT_EQ(hash_of("w1"), std::string(32, 'b') + std::string(32, '0'));
  EXPECT_EQ(hash_of("v2"), "(none)");
  EXPECT_EQ(hash_of("x1"), c1);
  EXPECT_TRUE(strings("SELECT value FROM timeline_meta WHERE key = ?1", {std::string(kContentHashFillMetaKey)}).empty());
  auto again = timeline_archive_fill_content_hashes(*state_);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->done);
  EXPECT_EQ(again->files, 0u) << "an archive filled once reads no document again";

  auto rebuilt = archive_catalog_rebuild(*state_);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  EXPECT_EQ(hash_of("v1"), a1);
  EXPECT_EQ(hash_of("w1"), std::string(32, 'b') + std::string(32, '0'));
  EXPECT_EQ(hash_of("x1"), c1);
}

// A save known only by its document's newest versions (a history summary's) writes the
// rows of its new version from those alone where they settle them: the rows and counts
// are then what a whole sync of the document writes; where they do not, nothing is
// written. Many made-up histories with runs of equal saves that fold, cut where the next
// version is strictly older.
TEST_F(ArchiveListingTest, RowsFromTheNewestVersionsAloneAreTheWholeSyncsWhereTheySettleThem) {
  std::mt19937 random(92);
  const char* reasons[] = {"auto_saved", "auto_saved", "saved", "manual_backup", "live_guard"};
  const char* contents[] = {"h1", "h2", "h3"};
  size_t settled = 0;
  size_t open = 0;
  const auto rows = [&](const std::string& name) {
    return strings("SELECT v.version_id || ' ' || v.ts_ms FROM timeline_versions v "
                   "JOIN timeline_files f ON f.file_id = v.file_id WHERE f.file_name = ?1 ORDER BY v.version_id",
                   {name});
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string prefix = "s" + std::to_string(round) + "_";
    const std::string name = "newest_" + std::to_string(round) + ".png";
    std::vector<history::LocalHistoryVersion> versions;
    uint64_t second = 200000;
    const size_t count = 20 + random() % 60;
    // Now and then a burst: equal auto-saves seconds apart, one run past any cut.
    const bool burst = random() % 3 == 0;
    for (size_t i = 0; i < count; ++i) {
      second -= burst ? 5 + random() % 20 : random() % 3 == 0 ? 5 + random() % 30 : 60 + random() % 900;
      auto v = make_version(prefix + std::to_string(i), kSyncMorning + second * 1000);
      v.reason = burst ? "auto_saved" : reasons[random() % 5];
      v.content_hash = std::string(burst ? "h1" : contents[random() % 3]);
      versions.push_back(std::move(v));
    }
    auto doc = make_doc("d1", name, versions);
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());
    size_t held = std::min<size_t>(count - 1, 4 + random() % 28);
    while (held < count && doc.versions[held].timestamp_ms == doc.versions[held - 1].timestamp_ms) ++held;
    if (held >= count) continue;

    // A new version at the front: now and then a save of the front's content seconds
    // after it, which may fold it away.
    auto v = make_version(prefix + "new", doc.versions.front().timestamp_ms + (random() % 2 == 0 ? 10000 : 600000));
    v.reason = reasons[random() % 3];
    v.content_hash = random() % 2 == 0 ? *doc.versions.front().content_hash : std::string("h9");
    history::LocalHistory newest = history::local_history_head(doc);
    newest.versions.push_back(v);
    for (size_t i = 0; i < held; ++i) newest.versions.push_back(doc.versions[i]);
    doc.versions.insert(doc.versions.begin(), v);
    const history::HistoryDocumentChanges changes{.written_version_ids = {v.id}};

    const std::vector<std::string> before = rows(name);
    const int64_t counted_before = year_count();
    auto synced = timeline_archive_sync_rows_of_newest(*state_, newest, changes);
    ASSERT_TRUE(synced.ok());
    if (!*synced) {
      ++open;
      EXPECT_EQ(rows(name), before) << "nothing written";
      EXPECT_EQ(year_count(), counted_before);
      continue;
    }
    ++settled;
    // What the whole sync writes is the truth: after the rows from the newest versions
    // it changes nothing.
    const std::vector<std::string> after = rows(name);
    const int64_t counted = year_count();
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, doc).ok());
    EXPECT_EQ(after, rows(name));
    EXPECT_EQ(counted, year_count());
  }
  EXPECT_GT(settled, 15u);
  EXPECT_GT(open, 5u);
}

// The writers' hook before a replay: says which files it could not settle.
class UnsettlingHook final : public history::PendingReplayHooks {
 public:
  std::vector<std::pair<std::string, std::string>> unsettled;
  std::vector<std::pair<std::string, std::string>> told;
  std::vector<std::pair<std::string, std::string>> before_replay_locked(
      const AppState&, std::span<const std::pair<std::string, std::string>> files) override {
    told.assign(files.begin(), files.end());
    return unsettled;
  }
};

TEST_F(HistorySyncTest, AFileTheHookCouldNotSettleKeepsItsEntry) {
  auto hook = std::make_shared<UnsettlingHook>();
  hook->unsettled = {{"d1", "held.psd"}};
  state_->services->provide<history::PendingReplayHooks>(hook);
  timeline_archive_pending_add(root(), "d1", "held.psd");
  timeline_archive_pending_add(root(), "d1", "gone.psd");
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(hook->told.size(), 2u);
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "held.psd"}})) << "only the settled file's entry leaves";

  hook->unsettled.clear();
  timeline_archive_drain_pending(*state_);
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

TEST_F(HistorySyncTest, AReadsReplayLeavesTheLedgerWhileTheIndexLockIsBusy) {
  auto hook = std::make_shared<UnsettlingHook>();
  state_->services->provide<history::PendingReplayHooks>(hook);
  timeline_archive_pending_add(root(), "d1", "gone.psd");
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool done = false;
  std::thread holder([&] {
    auto lock = history::history_index_lock(root());
    EXPECT_TRUE(lock.ok());
    std::unique_lock guard(m);
    held = true;
    cv.notify_all();
    cv.wait(guard, [&] { return done; });
  });
  {
    std::unique_lock guard(m);
    cv.wait(guard, [&] { return held; });
  }
  timeline_archive_drain_pending(*state_);  // returns at once: the lock is not waited for
  EXPECT_TRUE(hook->told.empty());
  EXPECT_EQ(ledger(), (PendingLedger{{"d1", "gone.psd"}}));
  {
    std::lock_guard guard(m);
    done = true;
  }
  cv.notify_all();
  holder.join();
  timeline_archive_drain_pending(*state_);
  EXPECT_EQ(hook->told.size(), 1u);
  EXPECT_FALSE(fs::exists(data_file(kTimelineArchivePendingRel)));
}

}  // namespace
}  // namespace kelvo::archive
