#include "history/documents/file_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <set>
#include <utility>

#include "base/record_kit/load_limits.h"
#include "base/record_kit/record_io.h"
#include "base/record_kit/record_memory.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "core/history_root.h"
#include "base/utf8.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/document_repair.h"
#include "history/documents/document_summary.h"
#include "history/documents/kept_documents.h"
#include "history/documents/orphan_files.h"
#include "history/documents/swept_folder_marker.h"
#include "history/versions/version_append.h"

namespace kelvo::history {
namespace {

IoError stripe_failure() { return IoError::with_message(IoErrorKind::other, "io_error"); }

std::atomic<int> g_unlink_fault{0};

thread_local uint64_t t_partial_completions = 0;

IoError not_writable() { return IoError::with_message(IoErrorKind::invalid_input, "invalid_input"); }

// Unlinks the file at `path` (never a folder); success when it is already gone.
IoStatus unlink_document(const std::filesystem::path& path) {
  const int fault = g_unlink_fault.load();
  if (fault != 0) return failure(IoError::from_errno(fault));
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return failure(IoError::from_errno(errno));
}

// Removes the document at the data path `rel`, or writes `emptied` there in its place.
IoStatus remove_document_at(std::string_view rel, const std::filesystem::path& path,
                            const LocalHistory& emptied) {
  auto removed = unlink_document(path);
  if (removed.ok()) {
    // The journal goes after its base (alone it is never read, so a failure here loses
    // nothing).
    (void)history_journal_remove(path);
    return {};
  }
  // Written as it is: normalising would give it back a main branch.
  auto written = history_document_write_whole(path, kit::to_json_pretty(emptied), 0, Durability::now);
  if (written.ok()) return {};
  std::cerr << "delete_file_history: unlink+empty both failed (" << log_path_label(rel)
            << "): unlink=" << removed.error().message << " write=" << written.error().message << "\n";
  return failure(IoError::with_message(IoErrorKind::other, "io_error"));
}

LocalHistory emptied_of(const LocalHistory& doc) {
  LocalHistory emptied = doc;
  emptied.versions.clear();
  emptied.branches.clear();
  emptied.active_branch_id.reset();
  return emptied;
}



}  // namespace

void set_history_document_unlink_fault_for_testing(int errnum) { g_unlink_fault.store(errnum); }

uint64_t history_partial_completions_on_this_thread() { return t_partial_completions; }

IoResult<FileHistory> FileHistory::open_for_write_newest(const AppState& state, std::string_view drive_id,
                                                         const FileKey& key) {
  FileHistory history(state, std::string(drive_id), key);
  history.stripe_ = history_file_lock(state.root, drive_id, key.str());
  if (!history.stripe_) return failure(stripe_failure());
  if (history.open_from_summary()) return history;
  if (auto loaded = history.load(false, true); !loaded.ok()) return std::move(loaded).take_failure();
  return history;
}

bool FileHistory::open_from_summary() {
  // A document kept parsed is taken as the load takes it.
  if (history_kept_with_versions(*state_, drive_id_, key_)) return false;
  auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
  if (!path.ok()) return false;
  // The summary speaks for the document as it was between the two stamps, which agree.
  const std::optional<HistoryDocumentStamp> before = history_document_stamp_at(*path);
  if (!before) return false;
  std::optional<HistoryDocumentSummary> summary = history_summary_read(*path);
  if (!summary || summary->newest.versions.empty() || summary->version_count < history_journal_min_versions() ||
      summary->version_count < summary->newest.versions.size())
    return false;
  // At the loader's bound the next save would pass it, and the load would cut the list.
  if (summary->version_count >= kLocalHistoryMaxLoadedVersions) return false;
  // A head naming another file (a shared folder, a copy) is the whole load's to judge.
  if (!local_history_names_file(summary->newest, drive_id_, key_.str())) return false;
  if (history_document_stamp_at(*path) != before) return false;
  // As a handle's commit saved it: claimed, as the load claims a long document.
  const std::optional<SweptFolderClaim> claim = history_swept_marker_claim(*path, *before);
  if (!claim) return false;
  if (!claim->as_saved) {
    history_swept_marker_unclaim(*path, *before, *claim);
    return false;
  }
  sweep_claimed_ = true;
  claimed_folder_ = claim->folder;
  claimed_as_saved_ = true;
  Partial partial;
  partial.hidden = static_cast<size_t>(summary->version_count - summary->newest.versions.size());
  partial.delta_chain = summary->delta_chain;
  partial.stamp = *before;
  doc_ = summary->newest;
  partial.summary = std::move(*summary);
  partial_ = std::move(partial);
  completion_error_.reset();
  existed_ = true;
  repaired_ = false;
  absent_error_.reset();
  loaded_from_ = std::move(path).value();
  saved_print_.reset();
  loaded_kept_ = false;
  saved_ = false;
  loaded_text_.reset();
  read_file_.reset();
  kept_stamp_.stamp = *before;
  trail_ = Trail{};
  trail_.known = true;
  folder_made_here_ = false;
  local_history_mark_swept(state_->root, doc_);
  return true;
}

IoStatus FileHistory::complete() {
  if (!partial_) return {};
  // The whole load is made under the stripe the handle holds.
  if (!writable()) return failure(not_writable());
  if (completion_error_) return failure(*completion_error_);
  ++t_partial_completions;
  // What the handle did on what it held, replayed below on the whole document.
  LocalHistory held = std::move(doc_);
  Trail trail = std::move(trail_);
  std::optional<Partial> was = std::move(partial_);
  partial_.reset();
  const bool saved = saved_;
  // The claim goes back, so the load claims the folder again as it finds it.
  unclaim_sweep_marker();
  if (auto loaded = load(false, true); !loaded.ok()) {
    doc_ = std::move(held);
    trail_ = std::move(trail);
    partial_ = std::move(was);
    completion_error_ = loaded.error();
    return loaded;
  }
  saved_ = saved_ || saved;
  if (trail.fields_edited) set_fields(local_history_head(held));
  for (const std::string& id : trail.added) {
    for (LocalHistoryVersion& v : held.versions) {
      if (v.id == id) {
        upsert_version_newest_first(std::move(v));
        break;
      }
    }
  }
  // The held versions changed in place: the same change, on the whole document's.
  for (auto& [id, change] : trail.changed) (void)edit_held_version(id, std::move(change));
  return {};
}

bool FileHistory::edit_held_version(std::string_view version_id, std::function<void(LocalHistoryVersion&)> change) {
  const auto found = std::find_if(doc_.versions.begin(), doc_.versions.end(),
                                  [&](const LocalHistoryVersion& v) { return v.id == version_id; });
  if (found == doc_.versions.end()) return false;
  const auto at = static_cast<size_t>(found - doc_.versions.begin());
  if (!partial_) {
    change(edit().versions[at]);
    return true;
  }
  keep_loaded();
  change(doc_.versions[at]);
  // A version added since is saved as it now is; one held as opened is changed again
  // on the whole document should the handle complete.
  if (std::find(trail_.added.begin(), trail_.added.end(), version_id) == trail_.added.end())
    trail_.changed.emplace_back(std::string(version_id), std::move(change));
  return true;
}

IoStatus FileHistory::complete_in_use() {
  if (!partial_) return {};
  IoStatus done;
  if (writable()) {
    done = complete();
  } else if (HistoryFileLock stripe = history_file_lock(state_->root, drive_id_, key_.str()); !stripe) {
    done = failure(stripe_failure());
  } else {
    stripe_ = std::move(stripe);
    done = complete();
    // The load claimed the folder's marker under this hold; with no commit to follow
    // under it, the claim is given back before the stripe goes.
    unclaim_sweep_marker();
    stripe_.release();
  }
  if (!done.ok())
    std::cerr << "[history] a partial history handle could not be completed: " << done.error().message << std::endl;
  return done;
}

IoResult<FileHistory> FileHistory::open(const AppState& state, std::string_view drive_id, const FileKey& key,
                                        bool write, bool repair) {
  FileHistory history(state, std::string(drive_id), key);
  if (write) {
    history.stripe_ = history_file_lock(state.root, drive_id, key.str());
    if (!history.stripe_) return failure(stripe_failure());
  }
  if (auto loaded = history.load(!write, repair); !loaded.ok()) return std::move(loaded).take_failure();
  return history;
}

FileHistory::~FileHistory() {
  // The stamp was taken under the stripe; released since, the file may have been
  // replaced, and then the stamp no longer matches it at the next take.
  if (!kept_stamp_.stamp || loaded_kept_ || located_ || !existed_ || partial_) return;
  try {
    give_kept();
  } catch (...) {
    // Out of memory: the document is simply not kept; the next load parses it.
  }
}

void FileHistory::give_kept() {
  auto* kept = state_->services->find<KeptHistoryDocuments>();
  if (kept == nullptr) return;
  auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
  if (!path.ok()) return;
  // As saved (its print's document), and as the loader reads it but for the versions
  // added since it was: only those are clamped.
  KeptHistoryDocuments::Given given;
  given.as_printed = trail_.known && trail_.added.empty() && !trail_.fields_edited && saved_print_.has_value();
  std::optional<std::vector<size_t>> unclamped;
  if (given.as_printed && trail_.clamp_known) unclamped = positions_of(trail_.unclamped);
  if (unclamped) {
    given.unclamped = *unclamped;
    given.versions_owned = trail_.versions_owned;
  }
  kept->give(*path, *kept_stamp_.stamp, std::move(doc_), std::move(saved_print_), &given);
}

std::optional<std::vector<size_t>> FileHistory::positions_of(const std::vector<std::string>& ids) const {
  // A few ids, looked for in one walk; more are not tracked.
  constexpr size_t kMostIds = 4;
  if (ids.size() > kMostIds) return std::nullopt;
  // The ids are unique (tracked edits keep them so): the walk ends at the last found,
  // at once for versions added newest first.
  std::vector<size_t> at;
  for (size_t i = 0; i < doc_.versions.size() && at.size() < ids.size(); ++i) {
    if (std::find(ids.begin(), ids.end(), doc_.versions[i].id) != ids.end()) at.push_back(i);
  }
  if (at.size() != ids.size()) return std::nullopt;
  return at;
}

void FileHistory::set_fields(LocalHistory head) {
  // A partial handle's newest versions settle the branch heads only as the branch
  // table and the active branch stand.
  if (partial_ && (head.active_branch_id != doc_.active_branch_id || head.branches != doc_.branches ||
                   head.v != doc_.v || head.drive_id != doc_.drive_id || head.file_name != doc_.file_name))
    (void)complete();
  keep_loaded();
  if (head.v != doc_.v || head.drive_id != doc_.drive_id || head.file_name != doc_.file_name) trail_.known = false;
  doc_.v = head.v;
  doc_.drive_id = std::move(head.drive_id);
  doc_.file_name = std::move(head.file_name);
  doc_.active_branch_id = std::move(head.active_branch_id);
  doc_.branches = std::move(head.branches);
  doc_.thumb_frame_w = head.thumb_frame_w;
  doc_.thumb_frame_h = head.thumb_frame_h;
  trail_.fields_edited = true;
}

void FileHistory::normalize() {
  // Versions changed in place are normalised by the whole passes.
  if (partial_ && !trail_.changed.empty()) (void)complete();
  // As a save left it: normalised (the save normalised what it wrote).
  if (trail_.known && trail_.added.empty() && !trail_.fields_edited) return;
  std::optional<std::vector<size_t>> added;
  if (trail_.known) added = positions_of(trail_.added);
  if (!added && partial_) (void)complete();  // edit() below completes too; the tracked form may hold again
  if (!added && trail_.known) added = positions_of(trail_.added);
  if (!added) {
    local_history_normalize(edit());
    return;
  }
  keep_loaded();
  local_history_normalize_versions_at(doc_, *added);
  trail_.fields_edited = true;  // the branch table rebuilt
}

void FileHistory::upsert_version_newest_first(LocalHistoryVersion version) {
  // A new id into a list sorted newest first, both seen in one pass.
  const auto new_id_into_sorted = [&] {
    const LocalHistoryVersion* previous = nullptr;
    for (const LocalHistoryVersion& v : doc_.versions) {
      if (v.id == version.id) return false;
      if (previous != nullptr && v.timestamp_ms > previous->timestamp_ms) return false;
      previous = &v;
    }
    return true;
  };
  const auto place = [&] {
    return std::partition_point(doc_.versions.begin(), doc_.versions.end(), [&](const LocalHistoryVersion& v) {
      return v.timestamp_ms >= version.timestamp_ms;
    });
  };
  // A partial handle places a version among those it holds, never after the last of
  // them while others are not held (its place among those is not known).
  if (partial_ && (!trail_.known || !new_id_into_sorted() || (place() == doc_.versions.end() && partial_->hidden > 0)))
    (void)complete();
  if (trail_.known && new_id_into_sorted()) {
    // As local_history_upsert_version_newest_first inserts a new id.
    keep_loaded();
    const auto at = place();
    trail_.added.push_back(version.id);
    doc_.versions.insert(at, std::move(version));
    return;
  }
  local_history_upsert_version_newest_first(edit(), std::move(version));
}

std::optional<HistoryDocumentStamp> FileHistory::current_stamp() const {
  auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
  if (!path.ok()) return std::nullopt;
  return history_document_stamp_at(*path);
}

bool FileHistory::take_kept() {
  auto* kept = state_->services->find<KeptHistoryDocuments>();
  if (kept == nullptr) return false;
  auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
  if (!path.ok()) return false;
  const std::optional<HistoryDocumentStamp> stamp = history_document_stamp_at(*path);
  if (!stamp) return false;
  std::optional<HistoryDocumentPrint> print;
  KeptHistoryDocuments::Taken taken;
  std::optional<LocalHistory> doc = kept->take(*path, *stamp, &print, &taken);
  if (!doc) return false;
  trail_ = Trail{};
  if (taken.as_printed && print) {
    trail_.known = true;
    trail_.clamp_known = true;
    trail_.versions_owned = taken.versions_owned;
  }
  doc_ = std::move(*doc);
  saved_print_ = std::move(print);
  existed_ = true;
  repaired_ = false;
  absent_error_.reset();
  loaded_from_ = std::move(path).value();
  loaded_kept_ = false;
  saved_ = false;
  loaded_text_.reset();
  read_file_.reset();
  kept_stamp_.stamp = *stamp;
  claim_sweep_marker(loaded_from_, *stamp);
  return true;
}

void FileHistory::claim_sweep_marker(const std::filesystem::path& document, const HistoryDocumentStamp& stamp) {
  sweep_claimed_ = false;
  if (doc_.versions.size() < history_journal_min_versions()) return;
  claimed_as_saved_ = false;
  const std::optional<SweptFolderClaim> claim = history_swept_marker_claim(document, stamp);
  sweep_claimed_ = claim.has_value();
  if (!sweep_claimed_) return;
  claimed_folder_ = claim->folder;
  claimed_as_saved_ = claim->as_saved;
  local_history_mark_swept(state_->root, doc_);
}

void FileHistory::unclaim_sweep_marker() {
  if (!sweep_claimed_ || !kept_stamp_.stamp) return;
  sweep_claimed_ = false;
  if (auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str())); path.ok())
    history_swept_marker_unclaim(*path, *kept_stamp_.stamp, SweptFolderClaim{claimed_folder_, claimed_as_saved_});
}

bool FileHistory::confirm_as_read() {
  if (!trail_.known || doc_.versions.size() > kLocalHistoryMaxLoadedVersions) return false;
  LocalHistory head = local_history_head(doc_);
  if (kit::apply_load_limits_telling(head)) return false;
  LocalHistoryVersion scratch;
  const auto reads_as_is = [&](const LocalHistoryVersion& v) {
    scratch = v;
    return !kit::apply_load_limits_telling(scratch);
  };
  if (!trail_.clamp_known) {
    size_t owned = 0;
    for (const LocalHistoryVersion& v : doc_.versions) {
      if (!reads_as_is(v)) return false;
      owned += kit::owned_bytes(v);
    }
    trail_.clamp_known = true;
    trail_.unclamped.clear();
    trail_.versions_owned = owned;
    return true;
  }
  const std::optional<std::vector<size_t>> at = positions_of(trail_.unclamped);
  if (!at) return false;
  size_t owned = 0;
  for (const size_t i : *at) {
    if (!reads_as_is(doc_.versions[i])) return false;
    owned += kit::owned_bytes(doc_.versions[i]);
  }
  trail_.unclamped.clear();
  trail_.versions_owned += owned;
  return true;
}

void FileHistory::settle_sweep_marker(const std::filesystem::path& document, const HistoryDocumentChanges& changes,
                                      std::span<const std::string> dropped_pool_ids) {
  if (!sweep_claimed_) return;
  sweep_claimed_ = false;
  // A save that released files or dropped pools' versions had them removed by its own
  // removal, which settles the marker when it completes; one that wrote a version in a
  // pool put files where the marker does not look.
  if (changes.stored_files_released || !dropped_pool_ids.empty()) return;
  if (doc_.versions.size() < history_journal_min_versions()) return;
  const std::optional<std::vector<size_t>> written = positions_of(changes.written_version_ids);
  if (!written) return;
  for (size_t at : *written) {
    if (doc_.versions[at].storage_pool_id) return;
  }
  // The commit normalised and checked what it wrote: as saved, when the loader reads
  // it back as it is; then its summary too, made before the marker takes the folder's
  // stamp.
  const bool as_saved = confirm_as_read();
  if (as_saved) (void)history_summary_write(document, doc_);
  history_swept_marker_write_clean(document, as_saved);
}

IoStatus FileHistory::load(bool keep_file, bool repair) {
  // Under the stripe the file cannot be replaced meanwhile: the document kept for it,
  // when the file is still the one it was kept as, or else the stamp of the file read.
  const bool under_stripe = static_cast<bool>(stripe_) && !keep_file;
  if (under_stripe && take_kept()) return {};
  const std::optional<HistoryDocumentStamp> stamp_before = under_stripe ? current_stamp() : std::nullopt;
  // The current document file is opened before it is read: when the load then reads
  // that same file, the descriptor pins it (its inode cannot be taken by another).
  std::filesystem::path current;
  UniqueFd file;
  FileStamp stamp;
  std::optional<FileStamp> journal_stamp;
  if (keep_file) {
    if (auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str())); path.ok()) {
      current = std::move(path).value();
      file.reset(::open(current.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      struct stat st {};
      if (file.valid() && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        stamp = file_stamp_of(st);
        // Before the read: a line appended meanwhile shows as a changed journal.
        journal_stamp = file_stamp_at(history_journal_path(current));
      } else {
        file.reset();
      }
    }
  }
  std::filesystem::path loaded_from;
  std::string text;
  auto loaded = local_history_load(state_->root, drive_id_, key_.str(), loaded_from, keep_file ? &text : nullptr);
  repaired_ = false;
  if (!loaded.ok() && repair && local_history_is_damaged(loaded.error())) {
    // The failure is the current path's (those of the older paths are discarded).
    loaded = local_history_repair_damaged(*state_, drive_id_, key_, loaded.error());
    if (loaded.ok()) {
      repaired_ = true;
      if (auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str())); path.ok())
        loaded_from = std::move(path).value();
    }
  }
  if (!loaded.ok() && !local_history_is_absent(loaded.error())) return std::move(loaded).take_failure();
  if (repaired_) file.reset();  // the damaged file, set aside
  existed_ = loaded.ok();
  absent_error_.reset();
  if (!loaded.ok()) absent_error_ = loaded.error();
  loaded_from_ = existed_ ? std::move(loaded_from) : std::filesystem::path();
  doc_ = loaded.ok() ? std::move(loaded).value() : new_local_history(drive_id_, key_.str());
  saved_print_.reset();
  loaded_kept_ = false;
  saved_ = false;
  loaded_text_.reset();
  if (keep_file && existed_ && !repaired_) loaded_text_ = std::move(text);
  if (file.valid() && existed_ && loaded_from_ == current) {
    read_file_ = std::move(file);
    read_stamp_ = stamp;
    read_journal_stamp_ = journal_stamp;
  } else {
    read_file_.reset();
  }
  kept_stamp_.reset();
  trail_ = Trail{};
  sweep_claimed_ = false;
  folder_made_here_ = false;
  if (stamp_before && existed_ && !repaired_) {
    auto path = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
    if (path.ok() && *path == loaded_from_) {
      kept_stamp_.stamp = stamp_before;
      claim_sweep_marker(*path, *stamp_before);
      if (sweep_claimed_ && claimed_as_saved_) {
        // As a handle's commit wrote it and as the loader reads it: as saved, and as
        // read, with nothing left to clamp.
        size_t owned = 0;
        for (const LocalHistoryVersion& v : doc_.versions) owned += kit::owned_bytes(v);
        trail_.known = true;
        trail_.clamp_known = true;
        trail_.versions_owned = owned;
      }
    }
  }
  return {};
}

bool FileHistory::read_file_unchanged() const {
  if (!read_file_.valid()) return false;
  const std::optional<FileStamp> held = file_stamp_of_fd(read_file_.get());
  const std::optional<FileStamp> at_path = file_stamp_at(loaded_from_);
  return held && at_path && *held == read_stamp_ && *at_path == *held &&
         file_stamp_at(history_journal_path(loaded_from_)) == read_journal_stamp_;
}

IoResult<bool> FileHistory::upgrade_to_write() {
  if (writable()) return true;
  if (located_) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  HistoryFileLock stripe = history_file_lock(state_->root, drive_id_, key_.str());
  if (!stripe) return failure(stripe_failure());
  const bool kept = read_file_unchanged();
  if (!kept) {
    // Loads into a copy first: a failure leaves this handle as it was.
    FileHistory again(*state_, drive_id_, key_);
    if (auto loaded = again.load(false, true); !loaded.ok()) return std::move(loaded).take_failure();
    existed_ = again.existed_;
    repaired_ = again.repaired_;
    absent_error_ = std::move(again.absent_error_);
    loaded_from_ = std::move(again.loaded_from_);
    doc_ = std::move(again.doc_);
    // The whole document now: a released partial handle's count of versions not held goes.
    partial_.reset();
    completion_error_.reset();
    trail_ = Trail{};
    saved_print_.reset();
    loaded_kept_ = false;
    saved_ = false;
  } else {
    kept_stamp_.stamp = HistoryDocumentStamp{read_stamp_, read_journal_stamp_};
  }
  read_file_.reset();
  loaded_text_.reset();
  stripe_ = std::move(stripe);
  return kept;
}

IoResult<FileHistory> FileHistory::open_for_write(const AppState& state, std::string_view drive_id,
                                                  const FileKey& key) {
  return open(state, drive_id, key, true, true);
}

IoResult<FileHistory> FileHistory::open_for_read(const AppState& state, std::string_view drive_id,
                                                 const FileKey& key) {
  return open(state, drive_id, key, false, false);
}

IoResult<FileHistory> FileHistory::open_for_write_held(const AppState& state, std::string_view drive_id,
                                                       const FileKey& key, const HistoryStripeSet& held) {
  if (!held || !held.holds(drive_id, key.str())) return failure(not_writable());
  auto history = open(state, drive_id, key, false, true);
  if (history.ok()) history->held_ = &held;
  return history;
}

IoResult<FileHistory> FileHistory::open_located_for_write(const AppState& state, std::string_view drive_id,
                                                          const FileKey& key, std::string_view version_id) {
  FileHistory history(state, std::string(drive_id), key);
  history.stripe_ = history_file_lock(state.root, drive_id, key.str());
  if (!history.stripe_) return failure(stripe_failure());
  auto located = local_history_find_located(state, drive_id, key.str(), version_id);
  if (!located) return failure(IoError::with_message(IoErrorKind::not_found, "path_not_found"));
  if (!located->doc) {
    // The copy found could not be read: its own failure says why.
    auto read = local_history_read_abs(located->path);
    if (!read.ok()) return std::move(read).take_failure();
    located->doc = std::move(read).value();
  }
  history.existed_ = true;
  history.loaded_from_ = located->path;
  history.located_ = std::move(located->path);
  history.doc_ = std::move(*located->doc);
  return history;
}

void FileHistory::merge_copies() {
  if (partial_) {
    if (auto completed = complete(); !completed.ok()) return;
  }
  // The text goes with the first edit: taken first, while it still gives the document.
  const std::optional<std::string> text = loaded_kept_ ? std::nullopt : std::move(loaded_text_);
  keep_loaded();
  trail_ = Trail{};
  // The merge takes the loaded document's versions (the print kept above stands for
  // it now), as its result replaces it.
  LocalHistory loaded = std::move(doc_);
  const LoadedHistoryCopy known{loaded_from_, existed_ ? &loaded : nullptr, text ? &*text : nullptr,
                                existed_ ? &loaded : nullptr};
  doc_ = local_history_merge_copies(*state_, drive_id_, key_.str(), known);
}

IoResult<HistoryDocumentChanges> FileHistory::commit(const HistoryStoragePoolsConfig& config,
                                                     std::span<const std::string> dropped_pool_ids) {
  if (!writable()) return failure(not_writable());
  if (completion_error_) return failure(*completion_error_);
  if (!loaded_kept_) {
    unclaim_sweep_marker();
    return HistoryDocumentChanges{};
  }
  if (partial_ && !loaded_.matches(doc_)) {
    if (auto fast = commit_partial(dropped_pool_ids)) return std::move(*fast);
    if (auto completed = complete(); !completed.ok()) return std::move(completed).take_failure();
  }
  if (loaded_.matches(doc_)) {
    unclaim_sweep_marker();
    // Nothing changed since the print: a held version's change that changed nothing is
    // not one a later commit must make (it would refuse the partial commit for it).
    trail_.changed.clear();
    loaded_kept_ = false;
    saved_print_ = std::move(loaded_);
    loaded_ = HistoryDocumentPrint{};
    return HistoryDocumentChanges{};
  }
  // A journal line says what changed since the document at the path written: a document
  // read from elsewhere (an older place, another copy) is compared with nothing there,
  // so it is written whole and the archive told of every version.
  bool loaded_here = existed_ && located_.has_value();
  if (existed_ && !located_) {
    auto current = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str()));
    loaded_here = current.ok() && *current == loaded_from_;
  }
  static const HistoryDocumentPrint kNothingThere{};
  const HistoryDocumentPrint& as_loaded = loaded_here ? loaded_ : kNothingThere;
  HistoryDocumentPrint written;
  // Tracked edits: only the versions added are normalised, checked and printed.
  std::optional<std::vector<size_t>> added;
  if (trail_.known && loaded_here && !located_) added = positions_of(trail_.added);
  const std::string rel = local_history_rel_path(drive_id_, key_.str());
  const bool made_here = std::exchange(folder_made_here_, false) && !located_;
  // Read to the loader's bound at an older path: the versions left out are there.
  std::optional<HistoryReadElsewhere> elsewhere;
  if (existed_ && !located_ && !loaded_here && doc_.loaded_at_bound && !loaded_from_.empty())
    elsewhere = HistoryReadElsewhere{loaded_from_, &loaded_};
  auto saved = located_ ? local_history_persist_loaded_to_abs(*state_, *located_, doc_, as_loaded, written, config)
               : added  ? local_history_persist_added(*state_, rel, doc_, as_loaded, *added, written, config,
                                                      dropped_pool_ids, made_here)
                        : local_history_persist_loaded(*state_, rel, doc_, as_loaded, written, config, dropped_pool_ids,
                                                       made_here, elsewhere ? &*elsewhere : nullptr);
  if (!saved.ok()) {
    kept_stamp_.reset();  // a failed save may have left the file otherwise
    sweep_claimed_ = false;  // and files it named: the marker stays "dirty"
    return std::move(saved).take_failure();
  }
  saved_ = true;
  if (located_) {
    kept_stamp_.reset();
    trail_ = Trail{};
  } else {
    kept_stamp_.stamp = current_stamp();
    // As saved now. What the loader would read differs at most in the versions just
    // added, when it was known before.
    if (added && trail_.clamp_known) {
      trail_.unclamped.insert(trail_.unclamped.end(), trail_.added.begin(), trail_.added.end());
    } else {
      trail_.clamp_known = false;
      trail_.unclamped.clear();
    }
    trail_.known = true;
    trail_.fields_edited = false;
    trail_.added.clear();
    trail_.changed.clear();
    if (auto at = resolve_data_path(state_->root, rel); at.ok()) {
      settle_sweep_marker(*at, *saved, dropped_pool_ids);
      // The document is at the current path now, wherever it was read: the next commit
      // compares with what this one wrote there (not with nothing, which would take the
      // versions it removes for ones it never held).
      loaded_from_ = std::move(at).value();
    }
  }
  // Unchanged since this commit: the next edit keeps a copy again (most handles end
  // here, and a long history is not copied for nothing).
  loaded_kept_ = false;
  loaded_ = HistoryDocumentPrint{};
  saved_print_ = std::move(written);
  existed_ = true;
  return saved;
}

HistoryDocumentChanges FileHistory::changes_of_landed_failure() const {
  if (!loaded_kept_) return {};
  return history_document_changes(loaded_, HistoryDocumentPrint::of(doc_));
}

std::optional<IoResult<HistoryDocumentChanges>> FileHistory::commit_partial(
    std::span<const std::string> dropped_pool_ids) {
  // One new version at the front, with a summary to carry on, into the history root's
  // folder: the only save made from the newest versions.
  if (!partial_->summary_known || !dropped_pool_ids.empty() || !trail_.known) return std::nullopt;
  if (trail_.added.empty()) return commit_partial_change();
  if (trail_.added.size() != 1 || !trail_.changed.empty()) return std::nullopt;
  const std::optional<std::vector<size_t>> at = positions_of(trail_.added);
  if (!at || at->front() != 0 || doc_.versions.size() < 2 || doc_.versions.front().storage_pool_id) return std::nullopt;
  // Past the loader's bound the document saved is not the one the loader reads.
  if (partial_->hidden + doc_.versions.size() > kLocalHistoryMaxLoadedVersions) return std::nullopt;
  const std::string rel = local_history_rel_path(drive_id_, key_.str());
  auto path = resolve_data_path(state_->root, rel);
  if (!path.ok() || *path != loaded_from_) return std::nullopt;
  // Normalised as the tracked save normalises it; its parents must be among the
  // versions held (the whole check would look among all), its id new among them.
  const std::span<const size_t> added(*at);
  local_history_normalize_versions_at(doc_, added);
  trail_.fields_edited = true;  // the branch table rebuilt
  const LocalHistoryVersion& front = doc_.versions.front();
  for (size_t i = 1; i < doc_.versions.size(); ++i) {
    if (doc_.versions[i].id == front.id) return std::nullopt;
  }
  for (const std::string& entry : front.parent_ids) {
    const std::string_view parent = trim_unicode_whitespace(entry);
    if (parent.empty()) continue;
    if (parent == front.id) return std::nullopt;
    const bool held = std::any_of(doc_.versions.begin() + 1, doc_.versions.end(),
                                  [&](const LocalHistoryVersion& v) { return v.id == parent; });
    if (!held) return std::nullopt;
  }
  std::optional<HistoryDocumentPrint> print = HistoryDocumentPrint::with_added(loaded_, doc_, added);
  if (!print) return std::nullopt;
  HistoryDocumentChanges changes = history_document_changes_of_added(doc_, added);
  changes.written_at_current_path = true;
  // 1. The journal line, the durable record.
  auto appended = append_partial_line(*path, changes);
  if (!appended.ok()) return std::optional<IoResult<HistoryDocumentChanges>>(std::move(appended).take_failure());
  if (!*appended) return std::nullopt;
  // 2. The archive, from the versions held where they settle it, else from the whole
  // document as now saved.
  const std::string front_before = partial_->summary.newest.versions.front().id;
  if (!timeline_archive_sync_front_after_newest_write(*state_, doc_, changes, front_before, partial_->stamp))
    sync_archive_from_whole(*path, changes);
  const LocalHistoryVersion written = doc_.versions.front();
  return finish_partial_commit(*path, std::move(changes), std::move(print), written,
                               [&](const HistoryDocumentSummary& before) {
                                 return history_summary_write_after_front(*path, before, doc_, 1);
                               });
}

std::optional<IoResult<HistoryDocumentChanges>> FileHistory::commit_partial_change() {
  // One held version changed, its thumbnail set where it had none and nothing else of
  // it, into the history root's folder; no version added.
  if (trail_.changed.size() != 1) return std::nullopt;
  const std::string id = trail_.changed.front().first;
  const std::optional<std::vector<size_t>> at = positions_of({id});
  const LocalHistoryVersions& before_versions = partial_->summary.newest.versions;
  if (!at || doc_.versions.size() != before_versions.size() || before_versions[at->front()].id != id)
    return std::nullopt;
  const LocalHistoryVersion before = before_versions[at->front()];
  if (!trim_unicode_whitespace(before.thumb_rel).empty() || before.storage_pool_id) return std::nullopt;
  if (partial_->hidden + doc_.versions.size() > kLocalHistoryMaxLoadedVersions) return std::nullopt;
  const std::string rel = local_history_rel_path(drive_id_, key_.str());
  auto path = resolve_data_path(state_->root, rel);
  if (!path.ok() || *path != loaded_from_) return std::nullopt;
  // Normalised as the whole passes normalise it; then it may differ from the version
  // as held in its thumbnail alone (its place, parents, branch and files as they were).
  // On a copy (the versions held are few): a refusal leaves the handle as it was.
  LocalHistory normalised = doc_;
  local_history_normalize_versions_at(normalised, std::span<const size_t>(*at));
  if (local_history_head(normalised) != local_history_head(doc_)) return std::nullopt;
  LocalHistoryVersion probe = normalised.versions[at->front()];
  if (trim_unicode_whitespace(probe.thumb_rel).empty()) return std::nullopt;
  probe.thumb_rel = before.thumb_rel;
  if (probe != before) return std::nullopt;
  for (size_t i = 0; i < normalised.versions.size(); ++i) {
    if (i != at->front() && normalised.versions[i] != before_versions[i]) return std::nullopt;
  }
  doc_ = std::move(normalised);
  HistoryDocumentChanges changes;
  changes.written_version_ids.push_back(id);
  changes.written_at_current_path = true;
  // 1. The journal line writing the version in place.
  auto appended = append_partial_line(*path, changes);
  if (!appended.ok()) return std::optional<IoResult<HistoryDocumentChanges>>(std::move(appended).take_failure());
  if (!*appended) return std::nullopt;
  // 2. The archive: the catalogue's entries stay as they are (the version's stub and
  // annotation are as before), its rows from the versions held where they settle them;
  // else the whole document's sync.
  if (!timeline_archive_sync_change_after_newest_write(*state_, doc_, changes, before, partial_->stamp))
    sync_archive_from_whole(*path, changes);
  const LocalHistoryVersion written = doc_.versions[at->front()];
  return finish_partial_commit(*path, std::move(changes), HistoryDocumentPrint::of(doc_), written,
                               [&](const HistoryDocumentSummary& summary_before) {
                                 return history_summary_write_after_change(*path, summary_before, doc_, id);
                               });
}

IoResult<bool> FileHistory::append_partial_line(const std::filesystem::path& path,
                                                const HistoryDocumentChanges& changes) {
  // The archive noted first, so that a stop after the line still brings it in line.
  timeline_archive_before_history_write(*state_, doc_.drive_id, doc_.file_name);
  auto appended = history_journal_append(path, loaded_, doc_, changes, write_durability(*state_, path.parent_path()),
                                         partial_->hidden);
  if (!appended.ok()) {
    timeline_archive_history_write_failed(*state_, doc_.drive_id, doc_.file_name);
    kept_stamp_.reset();
    sweep_claimed_ = false;
    return appended;
  }
  if (!*appended) {
    // No line written (the journal past its budget, none there, another base): the
    // whole document is written instead, which notes the file again.
    timeline_archive_history_write_not_made(*state_, doc_.drive_id, doc_.file_name);
    return false;
  }
  saved_ = true;
  return true;
}

void FileHistory::sync_archive_from_whole(const std::filesystem::path& path, const HistoryDocumentChanges& changes) {
  ++t_partial_completions;
  auto whole = local_history_read_abs(path);
  if (whole.ok()) {
    timeline_archive_sync_changes_after_history_write(*state_, *whole, changes);
  } else {
    // The note stays, as a repair.
    timeline_archive_history_write_failed(*state_, doc_.drive_id, doc_.file_name);
  }
}

IoResult<HistoryDocumentChanges> FileHistory::finish_partial_commit(
    const std::filesystem::path& path, HistoryDocumentChanges changes, std::optional<HistoryDocumentPrint> print,
    const LocalHistoryVersion& written, const std::function<bool(const HistoryDocumentSummary&)>& write_summary) {
  // As saved now: the summary carried on, then the marker (its "clean" names the
  // folder with the summary in it).
  // Only a document as the loader reads it has a summary written (its head and the
  // version written read as they are; the held ones did when they were saved).
  LocalHistory head = local_history_head(doc_);
  LocalHistoryVersion scratch = written;
  const bool as_read = !kit::apply_load_limits_telling(head) && !kit::apply_load_limits_telling(scratch);
  kept_stamp_.stamp = current_stamp();
  partial_->summary_known = as_read && write_summary(partial_->summary);
  if (partial_->summary_known) {
    std::optional<HistoryDocumentSummary> again = history_summary_read(path);
    partial_->summary_known = again && again->newest.versions.size() <= doc_.versions.size();
    // The handle holds what the summary holds from now on.
    for (size_t i = 0; partial_->summary_known && i < again->newest.versions.size(); ++i)
      partial_->summary_known = again->newest.versions[i].id == doc_.versions[i].id;
    if (partial_->summary_known) {
      doc_.versions.resize(again->newest.versions.size());
      partial_->hidden = static_cast<size_t>(again->version_count) - doc_.versions.size();
      partial_->delta_chain = again->delta_chain;
      partial_->summary = std::move(*again);
      print = HistoryDocumentPrint::of(doc_);
    }
  }
  if (kept_stamp_.stamp) partial_->stamp = *kept_stamp_.stamp;
  if (sweep_claimed_) {
    sweep_claimed_ = false;
    history_swept_marker_write_clean(path, partial_->summary_known);
  }
  trail_.known = true;
  trail_.fields_edited = false;
  trail_.added.clear();
  trail_.changed.clear();
  loaded_kept_ = false;
  loaded_ = HistoryDocumentPrint{};
  saved_print_ = std::move(print);
  return changes;
}

bool FileHistory::note_folder_made_here() {
  folder_made_here_ = false;
  if (!writable() || existed_ || located_ || saved_) return false;
  const std::filesystem::path root = history_root(state_->root);
  if (root != default_history_root(state_->root)) return false;
  auto folder = history_rel_to_abs(root, local_history_dir_rel_path(drive_id_, key_.str()));
  if (!folder.ok()) return false;
  struct stat st {};
  if (::lstat(folder->c_str(), &st) == 0 || errno != ENOENT) return false;
  folder_made_here_ = true;
  return true;
}

IoStatus FileHistory::remove_unreferenced_files(const HistoryStoragePoolsConfig& config,
                                               std::span<const std::string> dropped_pool_ids) {
  if (!writable()) return failure(not_writable());
  if (partial_) {
    if (auto completed = complete(); !completed.ok()) return failure(completed.error());
  }
  // The handle's document is on disk, where it was last saved or else read, unless an
  // edit is still to be committed; otherwise every copy is read.
  std::optional<std::filesystem::path> at;
  if (saved_ && located_) {
    at = *located_;
  } else if (saved_) {
    if (auto current = resolve_data_path(state_->root, local_history_rel_path(drive_id_, key_.str())); current.ok())
      at = std::move(current).value();
  } else if (!loaded_from_.empty()) {
    at = loaded_from_;
  }
  const bool as_on_disk = existed_ && (!loaded_kept_ || loaded_.matches(doc_)) && at;
  return local_history_delete_orphan_files(*state_, doc_, config, dropped_pool_ids, as_on_disk ? &*at : nullptr);
}

void FileHistory::empty_and_tell_archive(std::span<const std::string> kept, bool noted) {
  LocalHistory emptied = emptied_of(doc_);
  HistoryDocumentChanges changes;
  changes.write_noted = noted;
  std::set<std::string_view> seen(kept.begin(), kept.end());
  for (const auto& v : doc_.versions) {
    if (seen.insert(v.id).second) changes.removed_version_ids.push_back(v.id);
  }
  timeline_archive_sync_changes_after_history_write(*state_, emptied, changes);
  kept_stamp_.reset();
  trail_ = Trail{};
  loaded_ = HistoryDocumentPrint::of(emptied);
  saved_print_.reset();
  doc_ = std::move(emptied);
  loaded_kept_ = true;
  existed_ = false;
}

IoResult<std::vector<std::string>> FileHistory::remove_documents() {
  if (!writable()) return failure(not_writable());
  if (partial_) {
    if (auto completed = complete(); !completed.ok()) return failure(completed.error());
  }
  std::vector<std::string> paths;
  for (auto rel : {local_history_rel_path(drive_id_, key_.str()), local_history_unsuffixed_rel_path(drive_id_, key_.str()),
                   local_history_legacy_rel_path(drive_id_, key_.str())}) {
    if (std::find(paths.begin(), paths.end(), rel) == paths.end()) paths.push_back(std::move(rel));
  }
  const LocalHistory emptied = emptied_of(doc_);
  timeline_archive_before_history_write(*state_, emptied.drive_id, emptied.file_name);
  std::vector<std::string> removed;
  for (const auto& rel : paths) {
    auto path = resolve_data_path(state_->root, rel);
    if (!path.ok()) {
      timeline_archive_history_write_failed(*state_, emptied.drive_id, emptied.file_name);
      return std::move(path).take_failure();
    }
    // The older paths are fallbacks that another file's history may occupy: only a
    // document of this file goes there.
    if (rel != paths.front() && *path != loaded_from_) {
      auto there = local_history_load_rel(state_->root, rel);
      if (!there.ok() || !local_history_names_file(*there, drive_id_, key_.str())) continue;
    }
    if (auto gone = remove_document_at(rel, *path, emptied); !gone.ok()) {
      timeline_archive_history_write_failed(*state_, emptied.drive_id, emptied.file_name);
      return std::move(gone).take_failure();
    }
    removed.push_back(rel);
  }
  empty_and_tell_archive({}, true);
  return removed;
}

void FileHistory::forget_moved(std::span<const std::string> moved_version_ids) {
  if (!writable()) return;
  if (partial_) {
    if (auto completed = complete(); !completed.ok()) return;
  }
  empty_and_tell_archive(moved_version_ids, false);
}

bool history_kept_with_versions(const AppState& state, std::string_view drive_id, const FileKey& key) {
  const auto* kept = state.services->find<KeptHistoryDocuments>();
  if (kept == nullptr) return false;
  auto path = resolve_data_path(state.root, local_history_rel_path(drive_id, key.str()));
  if (!path.ok()) return false;
  const std::optional<HistoryDocumentStamp> stamp = history_document_stamp_at(*path);
  if (!stamp) return false;
  const std::optional<size_t> count = kept->version_count(*path, *stamp);
  return count && *count > 0;
}

}  // namespace kelvo::history
