#include "history/documents/deferred_archive_syncs.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>

#include "core/data_paths.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/documents/file_lock_stripes.h"

namespace kelvo::history {

namespace {

// The stamp of the document of `drive_id` / `file_name` at its current path, now; none
// when there is none.
std::optional<HistoryDocumentStamp> document_stamp_now(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name) {
  auto path = resolve_data_path(state.root, local_history_rel_path(drive_id, FileKey::of(file_name).str()));
  if (!path.ok()) return std::nullopt;
  return history_document_stamp_at(*path);
}

// Adds `id` to `to` once and takes it out of `from`: the later change of a version wins.
void note(std::vector<std::string>& to, std::vector<std::string>& from, const std::string& id) {
  std::erase(from, id);
  if (std::find(to.begin(), to.end(), id) == to.end()) to.push_back(id);
}

}  // namespace

void DeferredArchiveSyncs::sync_changes_after_history_write(const AppState& state, const LocalHistory& doc,
                                                            const HistoryDocumentChanges& changes) {
  // The writer still holds the file's stripe: the stamp now is that of the file it
  // wrote. The copy is clamped as the loader clamps what it reads of that file. Only
  // a deferral whose archive reads the documents takes a copy; the others read them
  // under the stripes they take.
  std::optional<LocalHistory> written;
  std::optional<HistoryDocumentStamp> written_stamp;
  if (mode_ == DeferredSyncMode::archive_reads && changes.written_at_current_path &&
      doc.versions.size() <= kHandedOverMaxVersions) {
    written_stamp = document_stamp_now(state, doc.drive_id, doc.file_name);
    if (written_stamp) {
      written = doc;
      local_history_clamp(*written);
    }
  }
  std::lock_guard<std::mutex> hold(mutex_);
  auto [at, fresh] = by_file_.try_emplace({doc.drive_id, doc.file_name}, pending_.size());
  if (fresh) pending_.push_back(Pending{doc.drive_id, doc.file_name, {}});
  pending_[at->second].heard = true;
  if (changes.write_noted) pending_[at->second].noted = true;
  pending_[at->second].written = std::move(written);
  pending_[at->second].written_stamp = written_stamp;
  HistoryDocumentChanges& merged = pending_[at->second].changes;
  for (const std::string& id : changes.written_version_ids)
    note(merged.written_version_ids, merged.removed_version_ids, id);
  for (const std::string& id : changes.removed_version_ids)
    note(merged.removed_version_ids, merged.written_version_ids, id);
}

void DeferredArchiveSyncs::before_history_write(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name) {
  if (!notes_writes()) return;
  bool planned = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    planned = planned_.erase({std::string(drive_id), std::string(file_name)}) > 0;
  }
  if (planned) {
    archive_.before_noted_history_write(state, drive_id, file_name);
  } else {
    archive_.before_history_write(state, drive_id, file_name);
  }
}

void DeferredArchiveSyncs::note_planned(const AppState& state,
                                        std::span<const std::pair<std::string, std::string>> files) {
  if (!notes_writes() || files.empty()) return;
  // Read before the note: any write relying on it comes after, and changes the stamp.
  std::vector<std::optional<HistoryDocumentStamp>> stamps;
  stamps.reserve(files.size());
  for (const auto& [drive_id, file_name] : files) stamps.push_back(document_stamp_now(state, drive_id, file_name));
  const std::vector<bool> noted = archive_.before_history_writes(state, files);
  std::lock_guard<std::mutex> hold(mutex_);
  for (size_t i = 0; i < files.size() && i < noted.size(); ++i)
    if (noted[i]) planned_.insert_or_assign(files[i], stamps[i]);
}

void DeferredArchiveSyncs::flush(const AppState& state) {
  std::map<std::pair<std::string, std::string>, std::optional<HistoryDocumentStamp>> not_written;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    not_written.swap(planned_);
  }
  // Another process may have noted one of these files while our note was listed,
  // counted nothing (relying on ours), and written it: taking the note off would leave
  // its rows out of the archive. A writer holds the stripe from its note to its sync,
  // so under the stripe an unchanged stamp says nobody wrote the file since our note.
  std::vector<std::pair<std::string, std::string>> left_noted;
  for (auto& [file, stamp] : not_written) {
    const std::pair<std::string, std::string> one[] = {file};
    HistoryFileLock stripe = history_try_file_lock(state.root, file.first, file.second);
    if (stripe && document_stamp_now(state, file.first, file.second) == stamp) {
      archive_.history_writes_not_made(state, one);
    } else {
      left_noted.push_back(file);
    }
  }
  if (!left_noted.empty()) archive_.history_writes_left_noted(state, left_noted);
  write(state, take());
}

void DeferredArchiveSyncs::expect(std::string_view drive_id, std::string_view file_name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto [at, fresh] = by_file_.try_emplace({std::string(drive_id), std::string(file_name)}, pending_.size());
  if (fresh) pending_.push_back(Pending{std::string(drive_id), std::string(file_name), {}});
}

std::vector<DeferredArchiveSyncs::Pending> DeferredArchiveSyncs::take() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Pending> pending = std::move(pending_);
  pending_.clear();
  by_file_.clear();
  return pending;
}

namespace {

std::function<void()>& read_hook() {
  static std::function<void()> hook;
  return hook;
}

void after_read() {
  if (read_hook()) read_hook()();
}

// The stamp of the document of `drive_id` / `key` at its current path, now; none when
// there is none.
std::optional<HistoryDocumentStamp> stamp_now(const AppState& state, std::string_view drive_id, const FileKey& key) {
  auto path = resolve_data_path(state.root, local_history_rel_path(drive_id, key.str()));
  if (!path.ok()) return std::nullopt;
  return history_document_stamp_at(*path);
}

// The held files of one drive, each document read when the archive asks for it and
// read again only when its file changed since.
class HeldFilesToRead final : public HistoryWritesToRead {
 public:
  // A file whose write handed its document over starts as read, with the stamp of
  // that write: it is read only when the file's stamp moved since.
  HeldFilesToRead(const AppState& state, std::span<DeferredArchiveSyncs::Pending> held) : state_(state) {
    files_.reserve(held.size());
    for (DeferredArchiveSyncs::Pending& pending : held) {
      File file{&pending, FileKey::of(pending.file_name)};
      if (pending.written && pending.written_stamp) {
        file.read = true;
        file.doc = std::move(pending.written);
        file.stamp = pending.written_stamp;
      }
      pending.written.reset();
      files_.push_back(std::move(file));
    }
  }

  bool unreadable() const override { return unreadable_; }

  std::vector<HistoryWriteChanges> read_current() override {
    std::vector<HistoryWriteChanges> out;
    out.reserve(files_.size());
    for (File& file : files_) {
      if (!unchanged(file)) read(file);
      if (file.doc) out.push_back({&*file.doc, &file.pending->changes});
    }
    after_read();
    return out;
  }

 private:
  struct File {
    DeferredArchiveSyncs::Pending* pending;
    FileKey key;
    bool read = false;
    std::optional<LocalHistory> doc;  // none: not readable when read
    std::optional<HistoryDocumentStamp> stamp;  // of the file read; none: not known
  };

  // Whether the file is still as it was read: a document read with a stamp, the path
  // has that stamp now (only the stamps are compared: the read's descriptor is closed).
  // One that could not be read is always read again.
  bool unchanged(const File& file) const {
    if (!file.read) return false;
    const std::optional<HistoryDocumentStamp> now = stamp_now(state_, file.pending->drive_id, file.key);
    return file.doc && file.stamp && now == file.stamp;
  }

  void read(File& file) {
    file.read = true;
    file.doc.reset();
    file.stamp.reset();
    auto history = FileHistory::open_for_read(state_, file.pending->drive_id, file.key);
    if (!history.ok()) {  // not readable (a missing document reads as an empty one)
      unreadable_ = true;
      return;
    }
    file.stamp = history->read_stamp();
    file.doc = std::move(*history).take();
  }

  const AppState& state_;
  std::vector<File> files_;
  bool unreadable_ = false;
};

}  // namespace

void set_deferred_archive_read_hook_for_testing(std::function<void()> hook) { read_hook() = std::move(hook); }

void DeferredArchiveSyncs::write(const AppState& state, std::vector<Pending> pending) {
  std::erase_if(pending, [](const Pending& p) { return !p.heard; });
  if (pending.empty()) return;
  // Only a deferral that noted its writes ends notes with their syncs, and only the
  // notes of files one of its noted writes made.
  for (Pending& file : pending) file.changes.write_noted = notes_writes() && file.noted;
  std::stable_sort(pending.begin(), pending.end(),
                   [](const Pending& a, const Pending& b) { return a.drive_id < b.drive_id; });
  for (size_t begin = 0; begin < pending.size();) {
    size_t end = begin;
    while (end < pending.size() && pending[end].drive_id == pending[begin].drive_id) ++end;
    // Read by the archive under each of its locks: the captures of the next batch take
    // their files' stripes meanwhile.
    std::span<Pending> files = std::span(pending).subspan(begin, end - begin);
    bool synced = false;
    if (mode_ == DeferredSyncMode::archive_reads) {
      HeldFilesToRead held(state, files);
      synced = archive_.sync_many_changes_reading(state, held);
      // A document that could not be read is left out of a step: catalogue and rows
      // could disagree, so every file is synced again under the stripes.
      if (synced && held.unreadable()) {
        std::fprintf(stderr, "[history] a document of an archive sync could not be read; its drive's files are synced under their stripes\n");
        synced = false;
      }
    }
    if (!synced) write_under_stripes(state, files);
    begin = end;
  }
}

void DeferredArchiveSyncs::write_under_stripes(const AppState& state, std::span<Pending> files) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const Pending& file : files) names.push_back(file.file_name);
  // No writer of these files saves while they are read and written to the archive.
  HistoryStripeSet stripes = history_lock_stripes_of(state.root, files.front().drive_id, names);
  if (!stripes) {
    // Reads with nothing held could undo a writer's save: the files are synced later.
    std::fprintf(stderr, "[history] the stripes of an archive sync could not be taken; its %zu files are queued to sync later\n",
                 files.size());
    for (const Pending& file : files) queue_later(state, file);
    return;
  }
  std::vector<LocalHistory> docs;
  std::vector<const HistoryDocumentChanges*> changes;
  docs.reserve(files.size());
  for (const Pending& file : files) {
    auto history = FileHistory::open_for_read(state, file.drive_id, FileKey::of(file.file_name));
    if (!history.ok()) {
      // Not readable even under its stripe (a missing document reads as an empty one):
      // the file is synced later rather than left behind in the archive.
      std::fprintf(stderr, "[history] a document of an archive sync could not be read under its stripe; it is queued to sync later\n");
      queue_later(state, file);
      continue;
    }
    docs.push_back(std::move(*history).take());
    changes.push_back(&file.changes);
  }
  after_read();
  std::vector<HistoryWriteChanges> written;
  written.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) written.push_back({&docs[i], changes[i]});
  archive_.sync_many_changes_after_history_writes(state, written);
}

void DeferredArchiveSyncs::queue_later(const AppState& state, const Pending& file) {
  // The note stays on the ledger as the file's repair: this process no longer leaves
  // it to a sync of its own.
  if (notes_writes() && file.noted) archive_.history_write_failed(state, file.drive_id, file.file_name);
  archive_.sync_later(state, file.drive_id, file.file_name);
}

ArchiveSyncDeferral::ArchiveSyncDeferral(const AppState& state, DeferredSyncMode mode)
    : caller_(state), deferred_state_(state) {
  if (auto* archive = state.services->find<TimelineArchiveHooks>()) {
    deferred_ = std::make_shared<DeferredArchiveSyncs>(*archive, mode);
    deferred_state_.services = std::make_shared<Services>(*state.services);
    deferred_state_.services->provide<TimelineArchiveHooks>(deferred_);
  }
}

}  // namespace kelvo::history
