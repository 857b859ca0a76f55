// One tracked file's history, opened once for an operation.
//
// An operation on a file's history (recording a version, an edit) opens it once and
// works on what it loaded, instead of loading the document again at each step. Write
// mode takes the file's lock stripe (file_lock_stripes.h) before the load and holds it
// for the handle's life, so no other writer of the file, in this process or another on
// the data root, comes between the load and the save. Edits go to `edit()`; `commit`
// saves once (document_persist.h: normalised, its parent graph checked, written
// atomically), tells the timeline archive only the versions that changed since the
// load, and removes the files that no copy of the document refers to without reading
// again the copy it has just written (when the save released stored files, or at the
// file's first save in the process: orphan_files.h). Read mode takes no stripe and only looks; a
// reader that finds something to save turns into a writer (upgrade_to_write) without
// reading the document again unless another writer saved it meanwhile.
//
// A write handle that loads a long document whose folder's marker says it is as a
// handle's commit saved it and as the loader reads it (swept_folder_marker.h) tracks
// its edits from the load on, as one that took the document from the kept documents.
//
// A write handle that ends with its document as on disk (unchanged since its load or
// its last commit) gives it to the services' kept documents (kept_documents.h), and the
// next write handle of the file takes it from there instead of parsing the file again,
// when the file is still the one that document was read from or saved as.
//
// A handle is opened for a checked file key (file_key.h), made where the name came in;
// the stripe, the document's paths and every step below take that key.
//
// While a write handle lives, its thread holds the file's stripe: it calls nothing
// that takes a stripe (stripes are not re-entrant), and takes no lock that comes
// before a stripe in the lock order (the I/O lock, the history index lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_stamp.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "core/app_state.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_print.h"
#include "history/documents/document_summary.h"
#include "history/documents/file_key.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

class FileHistory {
 public:
  FileHistory(FileHistory&&) noexcept = default;
  FileHistory& operator=(FileHistory&&) noexcept = default;
  FileHistory(const FileHistory&) = delete;
  FileHistory& operator=(const FileHistory&) = delete;
  // A write handle whose document is as on disk (as it loaded it under its stripe, or
  // as its last commit saved it) gives the document to the kept documents, when the
  // services have them.
  ~FileHistory();

  // Write mode: takes the file's stripe, then loads its document once
  // (local_history_load); a file without a document opens with a fresh one
  // (new_local_history, `existed()` false). A document that does not read as one
  // (local_history_is_damaged) is set aside and rebuilt from the stores
  // (local_history_repair_damaged) and opens as rebuilt (`existed()` and
  // `repaired_on_load()` true). Fails with "io_error" when the stripe's lock file
  // cannot be locked, and with the load's error for a document that exists but cannot
  // be read otherwise, or whose repair failed (such a document is never replaced).
  static IoResult<FileHistory> open_for_write(const AppState& state, std::string_view drive_id, const FileKey& key);
  // Read mode: the same load, without the stripe and without the repair (a damaged
  // document's failure is returned); `commit` is refused.
  static IoResult<FileHistory> open_for_read(const AppState& state, std::string_view drive_id, const FileKey& key);
  // Write mode on the copy of the document that holds `version_id` (a storage pool's
  // or an older folder's copy can hold versions the current one lacks;
  // local_history_find_located): `commit` saves at that copy's path (`path()`). Fails
  // with "path_not_found" (kind not_found) when no copy is found, with the read's
  // error when the copy found cannot be read, and as open_for_write for the stripe.
  static IoResult<FileHistory> open_located_for_write(const AppState& state, std::string_view drive_id,
                                                      const FileKey& key, std::string_view version_id);
  // Write mode for a holder of several stripes at once (a rename, history_lock_stripes_of):
  // the file's stripe is one of `held`'s, so none is taken; the load (and repair) as
  // open_for_write.
  // `held` must outlive the handle's writes. Fails with "invalid_input" when `held` does
  // not hold the file's stripe, and with the load's error as open_for_write.
  static IoResult<FileHistory> open_for_write_held(const AppState& state, std::string_view drive_id,
                                                   const FileKey& key, const HistoryStripeSet& held);
  // open_for_write for a save that adds a version at the front: when nothing is kept
  // for the file, its long document's summary speaks for it (document_summary.h) and
  // its folder's marker says it is as saved, the handle opens partial: it holds the
  // document's fields and newest versions only (newest()), and parses nothing. Every
  // call that needs the whole document (doc(), edit(), a fields edit that changes the
  // branches, an upsert whose place is among the versions not held, a commit the
  // newest versions cannot make) first completes it: loads it whole under the stripe
  // held and replays the edits made since. Otherwise as open_for_write.
  // The caller's contract: a version it adds has an id new to the whole document (a
  // fresh capture id, as a UUIDv4 is), not only among the versions held. The handle
  // checks the held ones; one equal to a version not held would be saved as a change
  // of that version in place.
  static IoResult<FileHistory> open_for_write_newest(const AppState& state, std::string_view drive_id,
                                                     const FileKey& key);

  const std::string& drive_id() const { return drive_id_; }
  const std::string& file_name() const { return key_.str(); }
  const FileKey& key() const { return key_; }
  // Where `commit` saves: the located copy's path, else none (the file's current
  // document path, local_history_rel_path).
  const std::optional<std::filesystem::path>& path() const { return located_; }
  // Whether a document of the file was found when it was opened.
  bool existed() const { return existed_; }
  // Whether the load found the document damaged and rebuilt it (document_repair.h):
  // only a load under the file's stripe (write mode, or a reader made a writer) does.
  bool repaired_on_load() const { return repaired_; }
  // The absolute path of the copy the document was read from, the current path once a
  // commit wrote it there; empty when none was.
  const std::filesystem::path& loaded_from() const { return loaded_from_; }
  // The load's "not found" failure of a file that had no document (for an operation
  // that needs one); a not_found error otherwise too.
  IoError absent_error() const { return absent_error_.value_or(IoError::from_kind(IoErrorKind::not_found)); }
  // The document as loaded, with the edits made since; a partial handle is completed
  // first, a released one under the file's stripe taken again for the load
  // (complete_in_use; a failure to complete is kept and returned by the commit, which
  // then writes nothing, and told on standard error; the newest versions are given
  // meanwhile).
  const LocalHistory& doc() {
    if (partial_) (void)complete_in_use();
    return doc_;
  }
  // Whether the handle holds only the document's fields and newest versions
  // (open_for_write_newest): each version it holds is strictly newer than every one it
  // does not, and the list is newest first.
  bool partial() const { return partial_.has_value(); }
  // The document as held: the whole one, or a partial handle's fields and newest
  // versions. For a reader whose answer those versions settle (the caller proves it).
  const LocalHistory& newest() const { return doc_; }
  // The number of versions of the whole document, held or not.
  size_t version_count() const { return doc_.versions.size() + (partial_ ? partial_->hidden : 0); }
  // The delta chain of the whole document (delta_chain_length) when a partial handle
  // knows it; none for a whole one (the caller counts it on doc()).
  std::optional<uint32_t> partial_delta_chain() const {
    if (!partial_) return std::nullopt;
    return partial_->delta_chain;
  }
  // Loads a partial handle's document whole under its stripe and replays the edits
  // made since (its fields, then its added versions through the tracked upsert), so the
  // handle is as open_for_write and these edits would have left it. Nothing to do for a
  // whole one. Fails as the load does (the handle stays partial, its commit refused).
  IoStatus complete();
  // complete() for doc(), edit() and take(): a released handle (its stripe let go)
  // takes the file's stripe again for the whole load and the replay, and lets it go
  // after, so its document is never only the newest versions. A failure is told on
  // standard error ("[history] a partial history handle could not be completed").
  IoStatus complete_in_use();
  // Read mode: the stamp of the current document file as it was read (the file read,
  // which the handle keeps open, and its journal's as it was before the read), so a
  // document whose file still has it is the one read; none when the document came from
  // elsewhere (an older path) or there was none.
  std::optional<HistoryDocumentStamp> read_stamp() const {
    if (!read_file_.valid()) return std::nullopt;
    return HistoryDocumentStamp{read_stamp_, read_journal_stamp_};
  }
  // The text a read handle's document was parsed from, while the document is as
  // loaded (no edit yet); null otherwise (a write handle keeps no text).
  const std::string* loaded_text() const { return loaded_text_ && !loaded_kept_ ? &*loaded_text_ : nullptr; }
  // The document to change; the change is saved by `commit`. What the document was
  // as loaded is kept from the first call on, as its print (document_print.h: no copy
  // of the versions; a handle only read from takes none, and one whose document is as
  // its last commit, or as kept, already has it).
  LocalHistory& edit() {
    if (partial_) (void)complete_in_use();
    keep_loaded();
    trail_.known = false;
    return doc_;
  }

  // Tracked edits. A handle whose document is as a save left it (after its commit,
  // taken from the kept documents exactly as its last save wrote it, or loaded from a
  // file its folder's marker says is so) knows which of
  // its versions are not as saved while every edit goes through the calls below; its
  // commit then normalises, checks, prints and compares only those
  // (local_history_persist_added), and saves what the whole passes would save. edit()
  // (and a load, a merge of copies, a removal) ends the tracking: the next commit
  // passes over the whole document, after which the tracking starts again.
  //
  // Whether the edits are tracked now: the document is as saved but for versions added
  // under new ids since and its fields but the versions; its ids are unique.
  bool edits_tracked() const { return trail_.known; }
  // Normalises the document (local_history_normalize); nothing to do for a document
  // as saved, only the added versions and the branch table with tracked edits.
  void normalize();
  // Edits the fields but the versions, on a copy of them (local_history_head) given to
  // `change`, then set. Tracked unless the drive, the file name or the format version
  // changed (the versions' normalisation depends on them).
  template <class Change>
  void edit_fields(Change&& change) {
    LocalHistory head = local_history_head(doc_);
    change(head);
    set_fields(std::move(head));
  }
  // local_history_upsert_version_newest_first (version_append.h); tracked when the id
  // is new and the versions are newest first (it is then inserted at its place).
  void upsert_version_newest_first(LocalHistoryVersion version);
  // Changes the version `version_id` where it lies, through `change` (given the
  // version). On a partial handle it stays partial and tracked: `complete()` makes the
  // same change on the whole document, and a commit whose only change is one held
  // version's thumbnail set where it had none is saved from the versions held (a
  // journal line writing it in place). On a whole handle, as a change through edit().
  // False, nothing changed, when the handle holds no version of that id.
  bool edit_held_version(std::string_view version_id, std::function<void(LocalHistoryVersion&)> change);
  // Folds every other copy of the document (storage pools, older folders, recovery
  // folders; local_history_merge_copies) into the document, without reading again the
  // copy it was opened from. Call before editing: the merge starts from the loaded
  // document.
  void merge_copies();

  // Write mode, before anything of the file is written: notes whether the file had no
  // document and its history folder does not exist under the history root, the only
  // root the removal of unreferenced files would list (not relocated). The caller
  // vouches that what it then writes into the folder is referred to by the document it
  // commits, or removed by it (remove_unreferenced_files): the next commit whose changes
  // are known, that released no stored file and dropped no pool, with no storage pool
  // configured or named, then lists no folder (orphan_files.h,
  // local_history_new_folder_needs_no_sweep), and the file counts as swept. A folder
  // that exists (left by a save that stopped, in this process or another) is listed at
  // the first save as before. The next commit takes the note, whether it succeeds or
  // not. True when noted.
  bool note_folder_made_here();

  // Saves the document once, at the file's current document path, when it differs from
  // what was loaded (or last committed); nothing is written when it does not, and the
  // changes are then empty. `dropped_pool_ids` as for local_history_persist. What
  // changed is returned (the archive was told the same); after a commit the document
  // as saved is what a later commit compares with. Fails with "invalid_input" on a
  // read handle or one whose stripe was released, else with the save's failure (the
  // loaded state is then kept, so a later commit tries again).
  IoResult<HistoryDocumentChanges> commit(const HistoryStoragePoolsConfig& config,
                                          std::span<const std::string> dropped_pool_ids = {});

  // After a commit that failed once the document was in place (the caller read it back
  // and found it there: a follow-up failed, such as its folder's sync): what that save
  // changed since the document as loaded (or last committed), as the commit would have
  // returned it; empty when there was nothing to save. One pass over the versions.
  HistoryDocumentChanges changes_of_landed_failure() const;

  // Write mode, after a commit (or with nothing to commit): removes the files of the
  // file's history folders that no copy of its document refers to, and the chunks no
  // manifest names (local_history_delete_orphan_files, the handle's document standing
  // for the copy it was last saved at, else read from). For a caller that wrote stored
  // files and then dropped the version before saving it: a commit with nothing to save
  // writes nothing and so removes nothing. `dropped_pool_ids` as for commit. Fails with
  // "invalid_input" on a read handle, else as the removal.
  IoStatus remove_unreferenced_files(const HistoryStoragePoolsConfig& config,
                                     std::span<const std::string> dropped_pool_ids = {});

  // Write mode: removes the file's history documents: the one at its current path, and
  // at its unsuffixed and legacy paths (which other files' documents may occupy) the
  // ones that name this file (the copy the handle was read from is known to and is not
  // read again). A document already gone counts as removed; one that cannot be
  // unlinked is replaced by the handle's document emptied (its fields kept, no
  // versions, no branches, no active branch), written with a save's writer (pretty
  // JSON, atomically; not normalised, which would add a branch). When every path is
  // done, the archive is told the file holds no versions any more (the emptied
  // document's sync: the rows of the document's versions, the file's catalogue entries
  // and its row go), and the handle's document becomes the emptied one, so a later
  // commit writes nothing.
  // Returns the data-relative paths removed (or emptied), current first. Fails with
  // "invalid_input" on a read handle; with "io_error" (other) and a line on standard
  // error when a document can be neither unlinked nor emptied, at once (what was
  // removed before stays removed, the archive is not told). Folders, stored files and
  // other copies are the caller's.
  IoResult<std::vector<std::string>> remove_documents();

  // Write mode, after the document's versions were committed under another file's key
  // (a rename: that save moved their archive rows there): tells the archive this file
  // holds no versions any more. The rows of the loaded versions not in
  // `moved_version_ids` go, and the file's row once it has none; the handle's document
  // becomes the emptied one, so a later commit writes nothing. Touches no file.
  // Nothing happens on a read handle.
  void forget_moved(std::span<const std::string> moved_version_ids);

  // Ends write mode: the stripe is released (or, for a held stripe, no longer used);
  // the document can still be read.
  void release() {
    stripe_.release();
    held_ = nullptr;
  }

  // Ends the handle, its stripe released: the document, with the edits made, becomes
  // the caller's, without a copy.
  LocalHistory take() && {
    if (partial_) (void)complete_in_use();
    release();
    loaded_text_.reset();
    saved_print_.reset();
    kept_stamp_.reset();
    return std::move(doc_);
  }

  // take() for a read handle done with its document: the document, and the text it was
  // parsed from while it is as loaded (loaded_text(); none otherwise), become the
  // caller's, without a copy. The handle keeps only what it knew of the load
  // (existed, loaded_from).
  struct TakenWithText {
    LocalHistory doc;
    std::optional<std::string> text;
  };
  TakenWithText take_with_text() && {
    std::optional<std::string> text;
    if (loaded_text_ && !loaded_kept_) text = std::move(loaded_text_);
    return {std::move(*this).take(), std::move(text)};
  }

  // Read mode to write mode, for a reader that found something to save: takes the
  // file's stripe (waiting as open_for_write does). When the document was read from
  // the file's current document path and that file is still on disk as it was read
  // (the same file, size, modification and change times: every save replaces the
  // file, and a read handle keeps the file it read open, so no other file can take its
  // place unseen), the document stays as loaded, with the edits made since, and true
  // is returned. Otherwise the document is loaded again under the stripe, as
  // open_for_write loads it, the edits are dropped, and false is returned. Fails as
  // open_for_write does, the handle then left as it was. True at once on a handle that
  // holds its stripe; a released write handle takes it again and loads again (a
  // released located handle is refused with "invalid_input").
  IoResult<bool> upgrade_to_write();

 private:
  FileHistory(const AppState& state, std::string drive_id, FileKey key)
      : state_(&state), drive_id_(std::move(drive_id)), key_(std::move(key)) {}
  static IoResult<FileHistory> open(const AppState& state, std::string_view drive_id, const FileKey& key,
                                    bool write, bool repair);
  // Under the stripe: opens partial from the summary of the current document; false,
  // nothing changed, where open_for_write_newest loads whole.
  bool open_from_summary();
  // A partial handle's commit of one version added at its front, from what it holds:
  // none where it cannot be made so (nothing written then), and the caller completes.
  std::optional<IoResult<HistoryDocumentChanges>> commit_partial(std::span<const std::string> dropped_pool_ids);
  // A partial handle's commit of one held version's thumbnail set in place: as
  // commit_partial.
  std::optional<IoResult<HistoryDocumentChanges>> commit_partial_change();
  // A partial commit's journal line of `changes` at `path`, the archive noted before it:
  // true when appended; false, nothing written, when the full path must save instead;
  // fails as the append does (the note then left as a repair).
  IoResult<bool> append_partial_line(const std::filesystem::path& path, const HistoryDocumentChanges& changes);
  // The archive told of a partial commit's `changes` from the whole document at `path`
  // as now saved (counted as a completion), where the versions held do not settle it.
  void sync_archive_from_whole(const std::filesystem::path& path, const HistoryDocumentChanges& changes);
  // The end of a partial commit whose journal line `changes` was appended at `path`
  // and whose archive was told: the summary carried on by `write_summary` (given the
  // summary before) when the head and `written` read as the loader reads them, then the
  // marker; the handle then holds what the summary holds. `print` is the print of the
  // document as saved.
  IoResult<HistoryDocumentChanges> finish_partial_commit(
      const std::filesystem::path& path, HistoryDocumentChanges changes, std::optional<HistoryDocumentPrint> print,
      const LocalHistoryVersion& written, const std::function<bool(const HistoryDocumentSummary&)>& write_summary);
  // Loads the document (local_history_load); with `keep_file`, keeps the current
  // document file open when the document is read from it; with `repair` (the caller
  // holds the stripe), a damaged document is rebuilt. A failure changes nothing.
  IoStatus load(bool keep_file, bool repair);
  // Whether read_file_ is still the file at loaded_from_, as it was read.
  bool read_file_unchanged() const;
  // Keeps the print of the document as loaded in loaded_ before its first change.
  void keep_loaded() {
    if (loaded_kept_) return;
    loaded_text_.reset();
    loaded_ = saved_print_ ? std::move(*saved_print_) : HistoryDocumentPrint::of(doc_);
    saved_print_.reset();
    loaded_kept_ = true;
  }

  bool writable() const { return static_cast<bool>(stripe_) || held_ != nullptr; }
  void set_fields(LocalHistory head);
  // The positions of the versions with the ids `ids`, ascending; none when one is not
  // found once.
  std::optional<std::vector<size_t>> positions_of(const std::vector<std::string>& ids) const;
  // Gives the document to the kept documents (the destructor's).
  void give_kept();
  // Write mode: takes the document kept for the current path when the file there has
  // the stamp it was kept with; true when it did.
  bool take_kept();
  // The stamp of the current document (its base and its journal), now; none when it
  // cannot be examined.
  std::optional<HistoryDocumentStamp> current_stamp() const;
  // Under the stripe, the document just loaded or taken with the stamp `stamp`: claims
  // the folder's marker (swept_folder_marker.h); when claimed, the file counts as
  // swept in this process.
  void claim_sweep_marker(const std::filesystem::path& document, const HistoryDocumentStamp& stamp);
  // After a commit that saved `changes` at `document`: the claimed marker says
  // "clean" again when the save left no file unreferenced and named no pool.
  void settle_sweep_marker(const std::filesystem::path& document, const HistoryDocumentChanges& changes,
                           std::span<const std::string> dropped_pool_ids);
  // A commit with nothing to save: the claimed marker back to "clean" when the folder
  // and the document are as claimed.
  void unclaim_sweep_marker();
  // After a commit, the document as saved (tracked): whether the loader would also
  // read it as it is (its clamp cuts nothing), the versions whose clamp was not known
  // checked on copies (every version when none was known); when so, the clamp is known
  // from then on.
  bool confirm_as_read();

  // The stamp of the current document file as the document is (read under the
  // stripe, or written by a commit); cleared when the handle is moved from.
  struct KeptStamp {
    std::optional<HistoryDocumentStamp> stamp;
    KeptStamp() = default;
    KeptStamp(KeptStamp&& other) noexcept : stamp(std::exchange(other.stamp, std::nullopt)) {}
    KeptStamp& operator=(KeptStamp&& other) noexcept {
      stamp = std::exchange(other.stamp, std::nullopt);
      return *this;
    }
    void reset() { stamp.reset(); }
  };
  // The emptied document, the archive told that the loaded versions but `kept` are gone;
  // `noted`: the emptying was noted before it was made (its sync ends that note).
  void empty_and_tell_archive(std::span<const std::string> kept, bool noted);

  const AppState* state_;
  std::string drive_id_;
  FileKey key_;
  HistoryFileLock stripe_;
  const HistoryStripeSet* held_ = nullptr;  // open_for_write_held: the set holding the stripe
  std::filesystem::path loaded_from_;              // the copy the document was read from (the current path once a commit wrote it there)
  std::optional<std::filesystem::path> located_;  // a located handle's copy
  bool saved_ = false;  // a commit wrote the document (at located_, else the current path)
  bool folder_made_here_ = false;  // note_folder_made_here: the folder was absent, nothing listed at the commit
  bool sweep_claimed_ = false;  // this handle wrote "dirty" into the folder's marker
  FileStamp claimed_folder_;    // the folder's stamp the claimed marker named
  bool claimed_as_saved_ = false;  // and whether it said the document is as saved
  bool existed_ = false;
  bool repaired_ = false;
  std::optional<IoError> absent_error_;
  // Read mode: the current document file as it was read, kept open (see
  // upgrade_to_write); none when the document came from elsewhere.
  UniqueFd read_file_;
  FileStamp read_stamp_;
  std::optional<FileStamp> read_journal_stamp_;  // its journal's, taken before the read
  std::optional<std::string> loaded_text_;  // read mode: the text doc_ was parsed from
  HistoryDocumentPrint loaded_;  // of the document as loaded or last committed, once loaded_kept_
  bool loaded_kept_ = false;  // false: doc_ is unchanged since the load or the last commit
  // While loaded_kept_ is false, the print of doc_ when it is known (as the last commit
  // wrote it, or as kept with it); none otherwise.
  std::optional<HistoryDocumentPrint> saved_print_;
  LocalHistory doc_;
  KeptStamp kept_stamp_;
  // The tracked edits (edits_tracked).
  struct Trail {
    bool known = false;          // doc_ is as saved but for `added` and its fields
    bool fields_edited = false;  // its fields may differ from the print's
    std::vector<std::string> added;  // the versions added since the print (loaded_, else saved_print_)
    // A partial handle's held versions changed in place since the print (not among
    // `added`), each with its change, which complete() makes again on the whole document.
    std::vector<std::pair<std::string, std::function<void(LocalHistoryVersion&)>>> changed;
    // doc_ is also as the loader reads it (the clamp of document_load.h changes
    // nothing) but for the versions `unclamped`, and the others own `versions_owned`
    // bytes (kept_documents.h).
    bool clamp_known = false;
    std::vector<std::string> unclamped;
    size_t versions_owned = 0;
  };
  Trail trail_;
  // A partial handle's knowledge of what it does not hold.
  struct Partial {
    HistoryDocumentSummary summary;  // as opened, or as its last commit wrote it
    bool summary_known = true;       // false: the last commit could not write it again
    size_t hidden = 0;               // the versions not held
    uint32_t delta_chain = 0;        // of the whole document, before the edits
    HistoryDocumentStamp stamp;      // the document's as the summary spoke for it
  };
  std::optional<Partial> partial_;
  std::optional<IoError> completion_error_;
};

// How many times a partial handle's document was read whole on this thread: each
// completion, and each whole read a partial commit makes for the archive when the
// versions held cannot settle its sync (a test's and a benchmark's count; nothing
// depends on it).
uint64_t history_partial_completions_on_this_thread();

// Test seam: with a nonzero errno value every unlink of a history document by
// FileHistory::remove_documents fails with that error, so tests reach the emptying
// fallback (a file the process may not unlink but may replace does not exist for
// root). 0 puts the real removal back. Process-wide.
void set_history_document_unlink_fault_for_testing(int errnum);

// True when the document of `drive_id` / `key` at its current path is the one the kept
// documents hold (kept_documents.h: the file still has the stamp it was kept with) and
// that one has a version: answered without reading or parsing the file, and without a
// stripe. False when no kept document answers so (also without the kept documents, and
// for every document too short to be kept): the caller reads the document then.
bool history_kept_with_versions(const AppState& state, std::string_view drive_id, const FileKey& key);

}  // namespace kelvo::history
