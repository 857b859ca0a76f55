// The timeline archive's syncs of many history writes (a batch of captures, the
// recent-files listing's back-fill), held back until a flush and written then all
// together: each file's catalogue part loaded and written once, the rows in one
// transaction, where each save would commit a transaction of its own. It stands in the
// writer's own services for the archive the program installed; every other call goes
// straight through to that archive, but for the notes of writes, which only a
// deferral that notes writes passes on (DeferredSyncMode).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "history/documents/document_journal.h"
#include "history/hooks/archive_hooks.h"

namespace kelvo::history {

// How a deferral's flush reads the held files' documents, and what answers for the
// files should the process end between a write and the flush (a kill, a power cut).
enum class DeferredSyncMode {
  // The archive reads them under its own locks; the writer answers for its files
  // itself (a batch of captures, with its notice of unsynced captures).
  archive_reads,
  // Read under the files' stripes, for a writer that holds no lock that keeps a move
  // of the history out; the writer answers for its files itself.
  under_stripes,
  // Read under the stripes, and each write noted on the archive's pending ledger before
  // it is made (the archive's before_history_write, as for a lone save), so that the
  // start's replay brings the archive back to a write whose flush never came; the
  // flush's sync takes the notes back (the recent-files back-fill, which has no notice
  // of its own).
  noted_under_stripes,
};

class DeferredArchiveSyncs final : public TimelineArchiveHooks {
 public:
  // `archive` (the installed one) must outlive this object.
  explicit DeferredArchiveSyncs(TimelineArchiveHooks& archive, DeferredSyncMode mode = DeferredSyncMode::archive_reads)
      : archive_(archive), mode_(mode) {}

  // Passed on to the archive when this deferral notes writes (for a file noted by
  // note_planned(), only its first write is said as a noted one); nothing otherwise.
  void before_history_write(const AppState& state, std::string_view drive_id, std::string_view file_name) override;
  void history_write_failed(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    if (notes_writes()) archive_.history_write_failed(state, drive_id, file_name);
  }
  void history_write_not_made(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    if (notes_writes()) archive_.history_write_not_made(state, drive_id, file_name);
  }

  void sync_after_history_write(const AppState& state, const LocalHistory& doc) override {
    archive_.sync_after_history_write(state, doc);
  }
  // Held back: the file's changes join what is pending for it.
  void sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                        const HistoryDocumentChanges& changes) override;
  void sync_many_changes_after_history_writes(const AppState& state,
                                              const std::vector<HistoryWriteChanges>& files) override {
    archive_.sync_many_changes_after_history_writes(state, files);
  }
  IoStatus upsert_version(const AppState& state, std::string_view drive_id, std::string_view file_name,
                          const LocalHistoryVersion& version) override {
    return archive_.upsert_version(state, drive_id, file_name, version);
  }
  void sync_later(const AppState& state, std::string_view drive_id, std::string_view file_name) override {
    archive_.sync_later(state, drive_id, file_name);
  }
  IoResult<std::vector<LocalHistoryVersion>> list_file_versions(const AppState& state,
                                                                        std::string_view drive_id,
                                                                        std::string_view file_name,
                                                                        size_t limit) override {
    return archive_.list_file_versions(state, drive_id, file_name, limit);
  }

  // Gives the file its place in the order the archive hears of the files, before any
  // of its changes come (writers on several threads then arrive in any order); a file
  // that gets no change is not told.
  void expect(std::string_view drive_id, std::string_view file_name);

  // When this deferral notes writes: notes the writes of `files` (distinct) about to be
  // made in one go (the archive's before_history_writes), where each write would note
  // its own; a planned file whose write does not come before the flush is released
  // then (history_writes_not_made). Nothing otherwise.
  void note_planned(const AppState& state, std::span<const std::pair<std::string, std::string>> files);

  struct Pending {
    std::string drive_id;
    std::string file_name;
    HistoryDocumentChanges changes;
    bool heard = false;  // a change came (not only its place in the order)
    // A change came from a noted write (write_noted): only then does the sync of a
    // deferral that notes writes end the file's note.
    bool noted = false;
    // The document as its last write left it, as the loader reads it, with the stamp
    // of the file that write made (taken under the writer's stripe, just after the
    // write): the archive's read takes it instead of reading the file while the file
    // still has that stamp. None when the write was not at the current path, or the
    // document is too long to copy cheaply.
    std::optional<LocalHistory> written;
    std::optional<HistoryDocumentStamp> written_stamp;
  };
  // The most versions a held-back write's document may have to be handed over
  // (Pending::written); a longer one is read again.
  static constexpr size_t kHandedOverMaxVersions = 64;
  // What was held back until now, taken out (the writes after it are held for the
  // next take).
  std::vector<Pending> take();
  // Writes `held` (a take()'s), one drive's files at once. The archive takes each
  // file's document as it is now, under its own locks (sync_many_changes_reading:
  // the catalogue's, then the archive's; the document its write handed over while the
  // file still has the stamp that write left, else the file read again), so a writer that saved it after the batch is never undone and one that
  // saves it after that read syncs after it; no stripe is held meanwhile, so the next
  // captures of these files go on (the caller then holds the history index lock, which
  // keeps a move of the history out). An archive that does not sync so, a sync that
  // failed or could not read a document, and a deferral that reads under the stripes gets the
  // documents read under all the drive's held files' stripes at once (ascending), held
  // through its sync; when those stripes cannot be taken, the files are queued to sync
  // later (sync_later: a noted write's note then stays as a repair) and nothing is
  // read. The caller holds no stripe.
  void write(const AppState& state, std::vector<Pending> held);
  // Releases the planned files not written, then write(state, take()). Each is
  // released under its stripe, taken without waiting, only when its document's stamp
  // is still the one read before its note (nobody wrote it since: a writer holds the
  // stripe from its note to its sync, and one killed in between changed the stamp);
  // otherwise (stamp changed, stripe busy) another writer may rely on the note, so
  // only this process's count of it goes and the note stays for the replay.
  void flush(const AppState& state);

 private:
  // The sync of one drive's `files` with their documents read under their stripes,
  // held through it.
  void write_under_stripes(const AppState& state, std::span<Pending> files);
  bool notes_writes() const { return mode_ == DeferredSyncMode::noted_under_stripes; }
  // The file's sync queued for later (its note, if any, left as a repair).
  void queue_later(const AppState& state, const Pending& file);

  TimelineArchiveHooks& archive_;
  const DeferredSyncMode mode_;
  // Guards what is pending: the writes of a batch's captures come from several threads.
  // A leaf, never held while the archive is written.
  std::mutex mutex_;
  std::vector<Pending> pending_;
  std::map<std::pair<std::string, std::string>, size_t> by_file_;
  // The files note_planned() noted for one write each, not yet written: said as noted
  // at their write, released at the flush when none came.
  // Each with its document's stamp read just before the note (none: no document).
  std::map<std::pair<std::string, std::string>, std::optional<HistoryDocumentStamp>> planned_;
};

// Test seam: `hook` runs on the writing thread each time a write() has read the held
// files' documents, before it writes what it read; empty puts none back. Process-wide.
void set_deferred_archive_read_hook_for_testing(std::function<void()> hook);

// A state for many history writes whose archive syncs are held back: `state()` is the
// caller's state with a DeferredArchiveSyncs over the installed archive in copied
// services (the caller's own state when no archive is installed). flush() writes what
// was held; the scope flushes as it ends. Writes go through state(); the flush, like
// the writes, needs no stripe held.
class ArchiveSyncDeferral {
 public:
  // `mode`: see DeferredSyncMode (a caller that holds neither the history index lock
  // nor anything else that keeps a move of the history out reads under the stripes).
  explicit ArchiveSyncDeferral(const AppState& state, DeferredSyncMode mode = DeferredSyncMode::archive_reads);
  ~ArchiveSyncDeferral() { flush(); }
  ArchiveSyncDeferral(const ArchiveSyncDeferral&) = delete;
  ArchiveSyncDeferral& operator=(const ArchiveSyncDeferral&) = delete;

  const AppState& state() const { return deferred_state_; }
  void flush() {
    if (deferred_) deferred_->flush(caller_);
  }
  // What is held until now, taken out, to be written later by write(), on any thread,
  // while the writes after it are held for the next take.
  std::vector<DeferredArchiveSyncs::Pending> take() {
    return deferred_ ? deferred_->take() : std::vector<DeferredArchiveSyncs::Pending>{};
  }
  // Writes a take()'s `held` through `state` (the caller's state, or one with other
  // services for the archive's writes, such as their own group commit).
  void write(const AppState& state, std::vector<DeferredArchiveSyncs::Pending> held) {
    if (deferred_) deferred_->write(state, std::move(held));
  }
  // DeferredArchiveSyncs::note_planned through the caller's state, when an archive is
  // installed.
  void note_planned(std::span<const std::pair<std::string, std::string>> files) {
    if (deferred_) deferred_->note_planned(caller_, files);
  }
  // DeferredArchiveSyncs::expect, when an archive is installed.
  void expect(std::string_view drive_id, std::string_view file_name) {
    if (deferred_) deferred_->expect(drive_id, file_name);
  }

 private:
  const AppState& caller_;
  AppState deferred_state_;
  std::shared_ptr<DeferredArchiveSyncs> deferred_;
};

}  // namespace kelvo::history
