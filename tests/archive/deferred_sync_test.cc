// The held-back archive syncs of a batch of captures, written by the flush into the real
// archive while no stripe of the batch's files is held: a writer outside the batch that
// saves one of the files after the flush read it, and syncs at once, keeps its rows;
// neither step holds a stripe, and a document saved between the catalogue's step and
// the rows' step is read again for the rows.
#include "history/documents/deferred_archive_syncs.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "archive/history_sync.h"
#include "archive/pending_ledger.h"
#include "archive_sync_fixture.h"
#include "base/file_lock.h"
#include "core/data_locks.h"
#include "history/documents/document_load.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/located_version_edit.h"
#include "history/versions/version_delete.h"

namespace kelvo::archive {
namespace {

constexpr uint64_t kMorning = 1741503600000;  // 2025-03-09T07:00:00Z
constexpr char kLocalDrive[] = "drive_local_1";

// The installed archive, telling when a sync of one file (a writer's own, not a
// batch's) begins and ends.
class WatchedArchive final : public history::TimelineArchiveHooks {
 public:
  explicit WatchedArchive(std::shared_ptr<history::TimelineArchiveHooks> real) : real_(std::move(real)) {}

  void sync_after_history_write(const AppState& state, const history::LocalHistory& doc) override {
    entered();
    real_->sync_after_history_write(state, doc);
    ended();
  }
  void sync_changes_after_history_write(const AppState& state, const history::LocalHistory& doc,
                                        const history::HistoryDocumentChanges& changes) override {
    entered();
    real_->sync_changes_after_history_write(state, doc, changes);
    ended();
  }
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<history::HistoryWriteChanges>& files) override {
    real_->sync_many_changes_after_history_writes(state, files);
  }
  void sync_later(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    real_->sync_later(state, drive_id, file_name);
  }
  bool sync_many_changes_reading(const AppState& state, history::HistoryWritesToRead& writes) override {
    return real_->sync_many_changes_reading(state, writes);
  }
  IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                          const history::LocalHistoryVersion& version) override {
    return real_->upsert_version(state, drive_id, file_name, version);
  }

  // Counts the syncs from now on.
  void arm() {
    std::lock_guard hold(mutex_);
    entered_ = ended_ = 0;
  }
  // Waits until a file sync has begun (its writer's save is done).
  void wait_entered() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return entered_ > 0; });
  }
  // Waits until that sync has ended.
  void wait_ended() {
    std::unique_lock hold(mutex_);
    changed_.wait(hold, [&] { return ended_ > 0; });
  }

 private:
  void entered() {
    std::lock_guard hold(mutex_);
    ++entered_;
    changed_.notify_all();
  }
  void ended() {
    std::lock_guard hold(mutex_);
    ++ended_;
    changed_.notify_all();
  }

  std::shared_ptr<history::TimelineArchiveHooks> real_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t entered_ = 0;
  size_t ended_ = 0;
};

class DeferredSyncTest : public testing::ArchiveSyncTest {
 protected:
  DeferredSyncTest() {
    watched_ = std::make_shared<WatchedArchive>(state_->services->find_shared<history::TimelineArchiveHooks>());
    state_->services->provide<history::TimelineArchiveHooks>(watched_);
  }
  ~DeferredSyncTest() override { history::set_deferred_archive_read_hook_for_testing({}); }

  // Adds `version` to the document of `file` through a write handle of `state`.
  void save_version(const AppState& state, const std::string& file, history::LocalHistoryVersion version) {
    auto history = history::FileHistory::open_for_write(state, kLocalDrive, history::FileKey::of(file));
    ASSERT_TRUE(history.ok()) << history.error().message;
    history->upsert_version_newest_first(std::move(version));
    auto committed = history->commit(history::load_history_storage_pools_config(root()));
    ASSERT_TRUE(committed.ok()) << committed.error().message;
  }

  // Whether a holder has the lock of a step of an archive sync: the catalogue's lock
  // file, or the archive's write lock.
  bool a_sync_step_is_held() const {
    auto catalogue = FileLock::try_acquire(data_lock_file(root(), "archive_activity_catalog.json"));
    if (catalogue.ok() && !*catalogue) return true;
    sqlite3* db = nullptr;
    const std::string path = data_file(kTimelineArchiveRel).string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return false;
    }
    const bool busy = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return busy;
  }

  std::string archived_note(const std::string& id) const {
    const auto notes = strings("SELECT note FROM timeline_versions WHERE version_id = ?1", {id});
    return notes.empty() ? "(no row)" : notes.front();
  }
  std::vector<std::string> catalogued_ids(const std::string& file) const {
    std::vector<std::string> ids;
    const auto part = catalog_part(kLocalDrive, file);
    if (auto it = part.file_versions.find(history::archive_catalog_file_key(kLocalDrive, file));
        it != part.file_versions.end())
      for (const auto& stub : it->second) ids.push_back(stub.version_id);
    return ids;
  }
  size_t catalogued_annotations(const std::string& file) const {
    size_t n = 0;
    for (const auto& row : catalog_part(kLocalDrive, file).annotated) n += row.file_name == file ? 1 : 0;
    return n;
  }

  // Whether the file's stripe can be taken now (nobody holds it).
  bool stripe_is_free(const std::string& file) const {
    auto stripe = FileLock::try_acquire(
        history::history_stripe_lock_file(root(), history::history_lock_stripe_index(kLocalDrive, file)));
    return stripe.ok() && *stripe;
  }

  // Puts a folder in the place of the document of `file` (a document that cannot be
  // read, not a missing one); the document waits at the path returned.
  std::filesystem::path put_a_folder_in_place_of_the_document(const std::string& file) const {
    auto abs = resolve_data_path(root(), history::local_history_rel_path(kLocalDrive, file));
    EXPECT_TRUE(abs.ok());
    const std::filesystem::path aside = abs->string() + ".aside";
    std::filesystem::rename(*abs, aside);
    std::filesystem::create_directory(*abs);
    return aside;
  }
  // Puts the document of `file` back from `aside`.
  void put_the_document_back(const std::string& file, const std::filesystem::path& aside) const {
    auto abs = resolve_data_path(root(), history::local_history_rel_path(kLocalDrive, file));
    ASSERT_TRUE(abs.ok());
    std::filesystem::remove(*abs);
    std::filesystem::rename(aside, *abs);
  }
  // Flushes with the document of `file` unreadable until its first read puts it back; the reads made.
  size_t flush_with_the_document_unreadable_at_first(history::ArchiveSyncDeferral& deferral, const std::string& file) {
    const std::filesystem::path aside = put_a_folder_in_place_of_the_document(file);
    size_t reads = 0;
    history::set_deferred_archive_read_hook_for_testing([&] {
      if (reads++ == 0) put_the_document_back(file, aside);
    });
    deferral.flush();
    history::set_deferred_archive_read_hook_for_testing({});
    return reads;
  }

  std::shared_ptr<WatchedArchive> watched_;
};

// The outside writers: a note set on the batch's version, and its deletion.
struct OutsideWriter {
  const char* name;
  std::function<IoStatus(const AppState&, const std::string& file, const std::string& version_id)> write;
  bool note;  // a note (else the version is deleted)
};

TEST_F(DeferredSyncTest, AWriterThatSavesAfterTheFlushReadTheDocumentKeepsItsRows) {
  const std::vector<OutsideWriter> writers = {
      {"a note",
       [](const AppState& state, const std::string& file, const std::string& id) -> IoStatus {
         history::LocatedVersionEdit edit;
         edit.change = [](history::LocalHistoryVersion& v) -> IoStatus {
           v.note = "sent to the client";
           return {};
         };
         auto edited = history::history_edit_located_version(state, kLocalDrive, file, id, edit, std::nullopt);
         if (!edited.ok()) return std::move(edited).take_failure();
         return {};
       },
       true},
      {"a deletion",
       [](const AppState& state, const std::string& file, const std::string& id) {
         return history::history_delete_version_core(state, kLocalDrive, file, id);
       },
       false},
  };
  for (const OutsideWriter& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string file = std::string(writer.note ? "noted" : "deleted") + ".psd";
    // A version synced at once, then the batch's, held back.
    save_version(*state_, file, make_version(file + "-earlier", kMorning));
    const std::string batched = file + "-batched";
    history::ArchiveSyncDeferral deferral(*state_);
    save_version(deferral.state(), file, make_version(batched, kMorning + 3600000));
    EXPECT_EQ(archived_note(batched), "(no row)");

    // The flush reads the document; then the writer saves and syncs: to its end,
    // unless the flush holds the lock of the step its sync needs (it goes on after).
    std::optional<std::thread> outside;
    IoStatus written;
    bool fired = false;
    bool stripe_free = true;
    history::set_deferred_archive_read_hook_for_testing([&] {
      if (std::exchange(fired, true)) return;
      // A flush that read under the file's stripe would keep the writer waiting for it
      // forever: it fails here instead of hanging.
      stripe_free = stripe_is_free(file);
      if (!stripe_free) return;
      watched_->arm();
      outside.emplace([&] { written = writer.write(*state_, file, batched); });
      watched_->wait_entered();
      if (!a_sync_step_is_held()) watched_->wait_ended();
    });
    deferral.flush();
    history::set_deferred_archive_read_hook_for_testing({});
    ASSERT_TRUE(stripe_free) << "the flush read under the file's stripe";
    ASSERT_TRUE(outside.has_value());
    outside->join();
    ASSERT_TRUE(written.ok()) << written.error().message;

    if (writer.note) {
      EXPECT_EQ(archived_note(batched), "sent to the client");
      EXPECT_EQ(catalogued_annotations(file), 1u);
    } else {
      EXPECT_EQ(archived_ids(kLocalDrive, file), std::vector<std::string>{file + "-earlier"});
      EXPECT_EQ(catalogued_ids(file), std::vector<std::string>{file + "-earlier"});
    }
  }
}

TEST_F(DeferredSyncTest, NoStripeIsHeldAndADocumentSavedBetweenTheCataloguesStepAndTheRowsIsReadAgain) {
  const std::string file = "poster.psd";
  history::ArchiveSyncDeferral deferral(*state_);
  save_version(deferral.state(), file, make_version("batched", kMorning));
  // After the catalogue's read, the document is saved by a writer that tells the
  // archive later (another batch): the rows' step finds the file changed.
  size_t reads = 0;
  std::function<void()> first = [&] {
    if (reads++ != 0) return;
    auto doc = history::local_history_load(root(), kLocalDrive, file);
    ASSERT_TRUE(doc.ok());
    doc->versions.front().note = "the second proof";
    write_doc(*doc);
  };
  // Neither step holds the file's stripe: the next captures of the batch's files go on.
  bool stripe_free = true;
  history::set_deferred_archive_read_hook_for_testing([&, first = std::move(first)] {
    stripe_free = stripe_free && stripe_is_free(file);
    first();
  });
  deferral.flush();
  EXPECT_TRUE(stripe_free);
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(archived_note("batched"), "the second proof");
  EXPECT_EQ(catalogued_annotations(file), 0u) << "the catalogue was written from the first read";
}

// In a deferral that notes writes, a sync whose write made no note (write_noted false)
// ends no note: the note of another write of the file under way here stays until that
// write's own sync, and a noted write's sync in the same deferral still ends its own.
TEST_F(DeferredSyncTest, ASyncOfAnUnnotedWriteEndsNoNoteInANotingDeferral) {
  const std::string file = "unnoted.psd";
  const std::string noted_file = "noted.psd";
  save_version(*state_, file, make_version("first", kMorning));
  if (::testing::Test::HasFatalFailure()) return;
  timeline_archive_pending_note_write(root(), kLocalDrive, file);  // a lone save's, under way
  {
    history::ArchiveSyncDeferral deferral(*state_, history::DeferredSyncMode::noted_under_stripes);
    auto history = history::FileHistory::open_for_read(*state_, kLocalDrive, history::FileKey::of(file));
    ASSERT_TRUE(history.ok());
    history::HistoryDocumentChanges changes;
    changes.write_noted = false;
    changes.written_version_ids = {"first"};
    deferral.state().services->find<history::TimelineArchiveHooks>()->sync_changes_after_history_write(
        deferral.state(), history->doc(), changes);
    // The note the archive makes before a noted write (the watched archive here does
    // not pass that on), then the write.
    timeline_archive_pending_note_write(root(), kLocalDrive, noted_file);
    save_version(deferral.state(), noted_file, make_version("noted", kMorning));
    if (::testing::Test::HasFatalFailure()) return;
    deferral.flush();
  }
  EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), kLocalDrive, file))
      << "the lone save's note is left to its own sync";
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), kLocalDrive, noted_file));
  EXPECT_EQ(archived_ids(kLocalDrive, noted_file), std::vector<std::string>{"noted"});
  timeline_archive_pending_write_done(root(), kLocalDrive, file);
  EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), kLocalDrive, file));
}

// A deferral asked to read under the stripes (the recent-files back-fill's, which holds
// no lock that keeps a move of the history out) reads with the file's stripe held.
TEST_F(DeferredSyncTest, ADeferralAskedToReadUnderTheStripesHoldsTheFilesStripeAtItsRead) {
  const std::string file = "listing.psd";
  history::ArchiveSyncDeferral deferral(*state_, history::DeferredSyncMode::under_stripes);
  save_version(deferral.state(), file, make_version("filled", kMorning));
  size_t reads = 0;
  bool stripe_held = true;
  history::set_deferred_archive_read_hook_for_testing([&] {
    ++reads;
    stripe_held = stripe_held && !stripe_is_free(file);
  });
  deferral.flush();
  history::set_deferred_archive_read_hook_for_testing({});
  EXPECT_EQ(reads, 1u);
  EXPECT_TRUE(stripe_held);
  EXPECT_EQ(archived_ids(kLocalDrive, file), std::vector<std::string>{"filled"});
}

// A document that cannot be read at the catalogue's step (a directory in its place: not
// a missing document) but can at the rows' step would leave the catalogue without the
// file while its rows are written: the flush syncs the files again under their stripes.
TEST_F(DeferredSyncTest, ADocumentUnreadableAtTheCataloguesStepIsSyncedAgainUnderItsStripe) {
  const std::string file = "cover.psd";
  history::ArchiveSyncDeferral deferral(*state_);
  save_version(deferral.state(), file, make_version("batched", kMorning));
  EXPECT_EQ(flush_with_the_document_unreadable_at_first(deferral, file), 3u)
      << "two steps without stripes, then one read under them";
  EXPECT_EQ(archived_ids(kLocalDrive, file), std::vector<std::string>{"batched"});
  EXPECT_EQ(catalogued_ids(file), std::vector<std::string>{"batched"});
}

// A document that cannot be read even under its stripe is not left behind: the file is
// queued on the pending ledger, to be synced once it can be read.
TEST_F(DeferredSyncTest, ADocumentUnreadableUnderItsStripeTooIsQueuedToSyncLater) {
  const std::string file = "poster.psd";
  history::ArchiveSyncDeferral deferral(*state_);
  save_version(deferral.state(), file, make_version("batched", kMorning));
  const std::filesystem::path aside = put_a_folder_in_place_of_the_document(file);
  deferral.flush();
  EXPECT_TRUE(archived_ids(kLocalDrive, file).empty());
  EXPECT_EQ(timeline_archive_pending_read(root()), (PendingLedger{PendingArchiveFile{kLocalDrive, file}}));
  put_the_document_back(file, aside);
}

// When the stripes cannot be taken (a directory in the place of the stripe's lock file),
// the flush reads nothing and the file is queued on the pending ledger.
TEST_F(DeferredSyncTest, StripesThatCannotBeTakenQueueTheFilesAndReadNothing) {
  const std::string file = "sketch.psd";
  history::ArchiveSyncDeferral deferral(*state_, history::DeferredSyncMode::under_stripes);
  save_version(deferral.state(), file, make_version("batched", kMorning));
  const auto lock_file = history::history_stripe_lock_file(root(), history::history_lock_stripe_index(kLocalDrive, file));
  std::filesystem::remove(lock_file);
  std::filesystem::create_directory(lock_file);
  size_t reads = 0;
  history::set_deferred_archive_read_hook_for_testing([&] { ++reads; });
  deferral.flush();
  history::set_deferred_archive_read_hook_for_testing({});
  std::filesystem::remove(lock_file);
  EXPECT_EQ(reads, 0u);
  EXPECT_TRUE(archived_ids(kLocalDrive, file).empty());
  EXPECT_EQ(timeline_archive_pending_read(root()),
            (PendingLedger{PendingArchiveFile{kLocalDrive, file}}));
}

// A sync of writes that noted nothing (a batch of captures whose documents are read
// under the stripes, a document emptied after its versions moved) leaves this process's
// note of the file alone: the recent-files back-fill's note (its write made, its flush
// still to come) stays until the back-fill's own sync.
TEST_F(DeferredSyncTest, ASyncOfWritesThatNotedNothingLeavesThisProcesssNoteOfTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> sync;
  };
  const std::vector<Case> cases = {
      {"a batch read under the stripes",
       [&](const std::string& file) {
         history::ArchiveSyncDeferral deferral(*state_, history::DeferredSyncMode::under_stripes);
         save_version(deferral.state(), file, make_version(file + "_batched", kMorning + 60'000));
         deferral.flush();
       }},
      {"a batch read by the archive that falls back to the stripes",
       [&](const std::string& file) {
         history::ArchiveSyncDeferral deferral(*state_);
         save_version(deferral.state(), file, make_version(file + "_batched", kMorning + 60'000));
         EXPECT_EQ(flush_with_the_document_unreadable_at_first(deferral, file), 3u) << "read again under the stripes";
       }},
      {"a document emptied after its versions moved",
       [&](const std::string& file) {
         auto history = history::FileHistory::open_for_write(*state_, kLocalDrive, history::FileKey::of(file));
         ASSERT_TRUE(history.ok());
         history->forget_moved({});
       }},
  };
  const auto noted = [&](const std::string& file) {
    for (const PendingArchiveFile& entry : timeline_archive_pending_read(root()))
      if (entry.drive_id == kLocalDrive && entry.file_name == file && entry.kind == PendingEntryKind::note) return true;
    return false;
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "shared_" + std::to_string(n++) + ".psd";
    save_version(*state_, file, make_version(file + "_first", kMorning));
    timeline_archive_pending_note_write(root(), kLocalDrive, file);  // the back-fill's
    c.sync(file);
    EXPECT_TRUE(noted(file));
    EXPECT_TRUE(timeline_archive_pending_write_under_way(root(), kLocalDrive, file));
    timeline_archive_pending_write_done(root(), kLocalDrive, file);  // the back-fill's flush
    EXPECT_FALSE(noted(file));
    EXPECT_FALSE(timeline_archive_pending_write_under_way(root(), kLocalDrive, file));
  }
}

// Each capture hands its document over with the stamp of the file it wrote: the flush
// reads no document whose file still has that stamp, and writes the rows and the
// catalogue the documents on the disk give; a document saved again since (by a writer
// that tells the archive later) is read.
TEST_F(DeferredSyncTest, AWrittenDocumentIsHandedOverAndReadOnlyWhenItsFileChangedSince) {
  const std::vector<std::string> files = {"cover.psd", "notes/brief.txt", "poster.ai", "again.psd"};
  save_version(*state_, "again.psd", make_version("again-earlier", kMorning));
  history::ArchiveSyncDeferral deferral(*state_);
  for (size_t i = 0; i < files.size(); ++i) {
    history::LocalHistoryVersion v = make_version(files[i] + "-batched", kMorning + 3600000 + i * 60000);
    if (i == 1) {
      v.note = "for the client";
      v.tags = {"draft"};
    }
    save_version(deferral.state(), files[i], std::move(v));
  }
  // Saved again after its capture, by a writer that tells the archive later.
  {
    auto doc = history::local_history_load(root(), kLocalDrive, "poster.ai");
    ASSERT_TRUE(doc.ok());
    doc->versions.front().note = "the second proof";
    write_doc(*doc);
  }
  const uint64_t before = history::local_history_parses_on_this_thread();
  std::vector<uint64_t> parsed;  // by each read, in all
  history::set_deferred_archive_read_hook_for_testing(
      [&] { parsed.push_back(history::local_history_parses_on_this_thread() - before); });
  deferral.flush();
  history::set_deferred_archive_read_hook_for_testing({});
  // The catalogue's read parsed the one changed document; the rows' read none more.
  EXPECT_EQ(parsed, (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(archived_note("poster.ai-batched"), "the second proof");

  const auto rows = [&] {
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT quote(rowid)||quote(version_id)||quote(file_id)||quote(ts_ms)||quote(snapshot_rel)||quote(reason)||"
          "quote(reason_label)||quote(size_bytes)||quote(pinned)||quote(note)||quote(tags_json)||quote(summary)||"
          "quote(branch_id)||quote(saved_ms)||quote(content_hash)||quote(materialization) FROM timeline_versions "
          "ORDER BY rowid",
          "SELECT quote(file_id)||quote(drive_id)||quote(file_name)||quote(stable_file_id)||quote(drive_name) "
          "FROM timeline_files ORDER BY file_id",
          "SELECT quote(file_id)||quote(thumb_frame_w)||quote(branch_types_json) FROM timeline_file_facts",
          "SELECT quote(period_kind)||quote(period_key)||quote(version_count)||quote(annotated_count)||"
          "quote(min_ts)||quote(max_ts) FROM timeline_period_rollups ORDER BY period_kind, period_key",
          "SELECT quote(rowid)||quote(version_id)||quote(note)||quote(tags)||quote(reason)||quote(summary) "
          "FROM timeline_versions_fts ORDER BY rowid",
          "SELECT quote(rowid)||quote(note)||quote(tags_json)||quote(reason_label) FROM "
          "timeline_annotation_trigrams ORDER BY rowid"}) {
      for (std::string& row : strings(sql)) out.push_back(std::move(row));
    }
    for (const std::string& file : files)
      for (const std::string& id : catalogued_ids(file)) out.push_back(file + ":" + id);
    return out;
  };
  const std::vector<std::string> flushed = rows();
  ASSERT_GT(flushed.size(), 10u);
  // Each file synced again from its document as the loader reads it from the disk.
  for (const std::string& file : files) {
    auto doc = history::local_history_load(root(), kLocalDrive, file);
    ASSERT_TRUE(doc.ok()) << file;
    ASSERT_TRUE(timeline_archive_sync_file_history(*state_, *doc).ok()) << file;
  }
  EXPECT_EQ(rows(), flushed);
}

}  // namespace
}  // namespace kelvo::archive
