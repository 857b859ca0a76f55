#include "history/documents/document_persist.h"

#include <span>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "core/data_files.h"
#include "core/data_paths.h"
#include "core/group_commit.h"
#include "history/documents/document_fit.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/orphan_files.h"
#include "history/documents/version_id_table.h"
#include "history/documents/version_parents.h"
#include "history/hooks/archive_hooks.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kGraphPrefix = "local history parent graph: ";

std::string graph_fault(std::string_view what) { return std::string(kGraphPrefix).append(what); }

// The depth-first cycle search over version indices, with its path on an explicit
// stack: a parent chain as long as the document needs no deeper call stack. The
// message names the first version met again while its own search is still open.
// Every version's parents as indices, all lists in one array: those of version i are
// targets[begin[i], begin[i + 1]).
struct ParentLists {
  std::vector<size_t> begin;
  std::vector<size_t> targets;
  size_t count(size_t i) const { return begin[i + 1] - begin[i]; }
  size_t at(size_t i, size_t k) const { return targets[begin[i] + k]; }
};

std::optional<std::string> find_parent_cycle(const LocalHistoryVersions& versions,
                                             const ParentLists& parents) {
  enum class Visit : uint8_t { unvisited, in_progress, done };
  std::vector<Visit> state(versions.size(), Visit::unvisited);
  struct Frame {
    size_t node;
    size_t next_parent;
  };
  std::vector<Frame> path;
  for (size_t start = 0; start < versions.size(); ++start) {
    if (state[start] != Visit::unvisited) continue;
    state[start] = Visit::in_progress;
    path.push_back({start, 0});
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next_parent == parents.count(top.node)) {
        state[top.node] = Visit::done;
        path.pop_back();
        continue;
      }
      const size_t parent = parents.at(top.node, top.next_parent++);
      if (state[parent] == Visit::done) continue;
      if (state[parent] == Visit::in_progress) {
        return graph_fault("cycle detected involving " + versions[parent].id);
      }
      state[parent] = Visit::in_progress;
      path.push_back({parent, 0});
    }
  }
  return std::nullopt;
}

IoError refused(std::string_view message, std::string_view where) {
  return IoError::with_message(IoErrorKind::invalid_data, "refusing to persist local history: " +
                                                              std::string(message) + " [" + std::string(where) +
                                                              "]");
}

// Normalises `doc` as a save writes it; the refusal naming `where` when its parent
// graph is broken. A document read to the loader's bound may name parents among the
// stored versions it left out: those are not missing here; the save checks them
// against the stored versions (whole_text), or goes to the journal only when what it
// changes names parents the document holds (changed_parents_held).
IoStatus check_added_in_place(LocalHistory& doc, std::span<const size_t> added, std::string_view where) {
  local_history_normalize_versions_at(doc, added);
  if (auto fault = local_history_validate_added_versions(doc.versions, added, doc.loaded_at_bound))
    return failure(refused(*fault, where));
  return {};
}

IoStatus check_in_place(LocalHistory& doc, std::string_view where) {
  local_history_normalize(doc);
  if (auto fault = local_history_validate_parent_graph(doc.versions, doc.loaded_at_bound))
    return failure(refused(*fault, where));
  return {};
}

// The stored versions a whole write of `doc` at `path` keeps although `doc` does not
// hold them: for a document read to the loader's bound, those of the document stored
// there that the loader left out (the caller's stripe keeps the stored document the one
// it loaded). With `as_loaded`, the print of the document as the caller loaded it (or
// last saved it), every stored version named by neither: one named there and not in
// `doc` was removed. Without it `doc` is taken for the loader's newest versions, and the
// tail is the stored versions past the bound that `doc` does not name. None for any
// other document, or when nothing is stored there yet (nor, with `elsewhere`, where the
// document was read: then the tail is what is stored there, by the print as read). A
// stored document that cannot be read whole fails the save with
// kLocalHistoryStoredTailUnreadable: nothing is written.
// The stored versions this save removes (held or named by the caller's document as
// loaded, not held now) are kept aside with their parents: a version of the tail that
// names one takes that one's parents instead (hand_over_removed_parents).
struct StoredTail {
  LocalHistoryVersions versions;
  bool read = false;  // a stored document was read whole (the tail is all it left out)
  std::unordered_map<std::string, std::vector<std::string>> removed_parents;
};
// Whether `stored`, read at the older path the caller's document was read from, is still
// that document: it names the caller's file and holds every version of `as_read` (the
// print as read there; without one, every version the caller holds).
bool stored_is_the_one_read(const LocalHistory& stored, const LocalHistory& doc, const HistoryDocumentPrint* as_read) {
  if (!local_history_names_file(stored, doc.drive_id, doc.file_name)) return false;
  std::unordered_set<std::string_view> ids;
  ids.reserve(stored.versions.size());
  for (const LocalHistoryVersion& v : stored.versions) ids.insert(v.id);
  if (as_read == nullptr) {
    return std::ranges::all_of(doc.versions, [&](const LocalHistoryVersion& v) { return ids.contains(v.id); });
  }
  for (size_t i = 0; i < as_read->size(); ++i) {
    if (!ids.contains(as_read->id(i))) return false;
  }
  return true;
}

IoResult<StoredTail> stored_tail(const std::filesystem::path& path, const LocalHistory& doc,
                                 const HistoryDocumentPrint* as_loaded, const HistoryReadElsewhere* elsewhere) {
  if (!doc.loaded_at_bound) return StoredTail{};
  auto stored = local_history_read_abs_whole(path);
  bool read_elsewhere = false;
  if (!stored.ok() && local_history_is_absent(stored.error()) && elsewhere != nullptr) {
    stored = local_history_read_abs_whole(elsewhere->path);
    as_loaded = elsewhere->as_read;
    read_elsewhere = true;
  }
  if (!stored.ok()) {
    if (local_history_is_absent(stored.error())) return StoredTail{};
    return failure(IoError::with_message(IoErrorKind::invalid_data, std::string(kLocalHistoryStoredTailUnreadable)));
  }
  // An older path another file's history may occupy, or a writer may have replaced since
  // the read: its versions are the tail only while it is the document read there.
  if (read_elsewhere && !stored_is_the_one_read(*stored, doc, as_loaded))
    return failure(IoError::with_message(IoErrorKind::invalid_data, std::string(kLocalHistoryReadCopyChanged)));
  StoredTail tail{.read = true};
  std::unordered_set<std::string_view> named;
  named.reserve(doc.versions.size() + (as_loaded != nullptr ? as_loaded->size() : 0));
  for (const LocalHistoryVersion& v : doc.versions) named.insert(v.id);
  size_t first = kLocalHistoryMaxLoadedVersions;
  if (as_loaded != nullptr) {
    for (size_t i = 0; i < as_loaded->size(); ++i) named.insert(as_loaded->id(i));
    first = 0;
  }
  std::unordered_set<std::string_view> held;
  held.reserve(doc.versions.size());
  for (const LocalHistoryVersion& v : doc.versions) held.insert(v.id);
  for (size_t i = 0; i < stored->versions.size(); ++i) {
    LocalHistoryVersion& v = stored->versions[i];
    if (held.contains(v.id)) continue;
    if (i >= first && !named.contains(v.id)) {
      tail.versions.push_back(std::move(v));
    } else {
      tail.removed_parents.emplace(v.id, std::move(v.parent_ids));
    }
  }
  return tail;
}

// Every version at `from` on (the stored versions past the caller's document) that
// names a version this save removes names that one's parents instead, in order, and
// theirs when those are removed too (as a deletion hands a removed version's parents to
// its children); a parent that is nowhere is dropped, as the fit and the retention drop
// the parents they remove. So the stored line of parents goes on past a removal the
// caller's document could not see named.
void hand_over_removed_parents(LocalHistoryVersions& versions, size_t from,
                               const std::unordered_map<std::string, std::vector<std::string>>& removed_parents) {
  std::unordered_set<std::string_view> held;
  held.reserve(versions.size());
  for (const LocalHistoryVersion& v : versions) held.insert(v.id);
  for (size_t i = from; i < versions.size(); ++i) {
    LocalHistoryVersion& v = versions[i];
    const bool names_one_not_held = std::ranges::any_of(v.parent_ids, [&](const std::string& entry) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      return !parent.empty() && !held.contains(parent);
    });
    if (!names_one_not_held) continue;
    std::vector<std::string> parents;
    std::unordered_set<std::string> met;  // each removed version walked once
    std::vector<std::string> pending(v.parent_ids.rbegin(), v.parent_ids.rend());
    while (!pending.empty()) {
      const std::string parent(trim_unicode_whitespace(pending.back()));
      pending.pop_back();
      if (parent.empty() || parent == v.id) continue;
      if (held.contains(parent)) {
        if (std::ranges::find(parents, parent) == parents.end()) parents.push_back(parent);
        continue;
      }
      const auto removed = removed_parents.find(parent);
      if (removed == removed_parents.end() || !met.insert(parent).second) continue;
      pending.insert(pending.end(), removed->second.rbegin(), removed->second.rend());
    }
    v.parent_ids = std::move(parents);
  }
}

// Whether the versions of `doc` a save writes (`changes`) name only parents `doc`
// holds, and it removes none that a stored version it left out names: a save of a
// document read to the bound goes to the journal only then (a parent among the versions
// left out, or nowhere, is checked by the whole write, which reads them, and a removed
// one they name is handed over there).
bool changed_parents_held(const LocalHistory& doc, const HistoryDocumentChanges& changes) {
  // A stored version past the bound may name one removed (clocks differ, times equal):
  // the loader noted which; not knowing, every removal is taken for one of those.
  if (!changes.removed_version_ids.empty()) {
    if (!doc.ids_named_past_bound) return false;
    const std::vector<std::string>& named = *doc.ids_named_past_bound;
    for (const std::string& id : changes.removed_version_ids) {
      if (std::ranges::binary_search(named, id)) return false;
    }
    // Nor one the document still names: the check before took a parent it does not
    // hold for one left out.
    const std::unordered_set<std::string_view> removed(changes.removed_version_ids.begin(),
                                                       changes.removed_version_ids.end());
    for (const LocalHistoryVersion& v : doc.versions) {
      for (const std::string& entry : v.parent_ids) {
        if (removed.contains(trim_unicode_whitespace(entry))) return false;
      }
    }
  }
  if (changes.written_version_ids.empty()) return true;
  const std::unordered_set<std::string_view> written(changes.written_version_ids.begin(),
                                                     changes.written_version_ids.end());
  std::unordered_set<std::string_view> wanted;
  for (const LocalHistoryVersion& v : doc.versions) {
    if (!written.contains(v.id)) continue;
    for (const std::string& entry : v.parent_ids) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      if (!parent.empty()) wanted.insert(parent);
    }
  }
  for (const LocalHistoryVersion& v : doc.versions) {
    if (wanted.empty()) break;
    wanted.erase(v.id);
  }
  return wanted.empty();
}

// The ids of the versions of `doc` that a version of `whole` which `doc` does not hold
// names as a parent, sorted, each once.
std::vector<std::string> ids_named_past(const LocalHistory& whole, const LocalHistory& doc) {
  std::unordered_set<std::string_view> held;
  held.reserve(doc.versions.size());
  for (const LocalHistoryVersion& v : doc.versions) held.insert(v.id);
  std::unordered_set<std::string_view> named;
  for (const LocalHistoryVersion& v : whole.versions) {
    if (held.contains(v.id)) continue;
    for (const std::string& entry : v.parent_ids) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      if (held.contains(parent)) named.insert(parent);
    }
  }
  std::vector<std::string> ids(named.begin(), named.end());
  std::ranges::sort(ids);
  return ids;
}

// The text a whole write of the checked `doc` at `path` writes, and how many versions
// it holds: `doc` with the stored versions it left out (stored_tail) after its own,
// fitted to the size limit as one document; the versions the fit prunes leave `doc` too,
// with the parent links naming them.
struct WholeText {
  std::string text;
  size_t versions = 0;
  // The document written, when it holds stored versions the caller's does not: what a
  // sync of the whole document tells the archive, and what the removal takes for the
  // copy written (it holds every stored version: not read to the bound).
  std::optional<LocalHistory> whole;
  // The stored versions past the caller's document that the fit pruned: removed by
  // this save although the caller's document never held them.
  std::vector<std::string> pruned_tail_ids;
  // What the versions past the caller's document name once this text is written
  // (handed over, pruned), when a stored document was read: the caller's set for its
  // next save, given it only when the write has landed (until then the stored versions
  // still name what they named).
  std::optional<std::vector<std::string>> ids_named_past_bound;
};
IoResult<WholeText> whole_text(const std::filesystem::path& path, LocalHistory& doc,
                               std::vector<std::string>& pool_ids, const HistoryDocumentPrint* as_loaded = nullptr,
                               const HistoryReadElsewhere* elsewhere = nullptr) {
  auto tail = stored_tail(path, doc, as_loaded, elsewhere);
  if (!tail.ok()) return std::move(tail).take_failure();
  // With the stored versions at hand the document written is checked whole: every
  // parent it names is one it holds.
  const auto check_whole = [&](const LocalHistory& whole) -> IoStatus {
    if (!tail->read) return {};
    if (auto fault = local_history_validate_parent_graph(whole.versions, false))
      return failure(refused(*fault, path.string()));
    return {};
  };
  if (tail->versions.empty()) {
    if (IoStatus checked = check_whole(doc); !checked.ok()) return std::move(checked).take_failure();
    auto text = local_history_text_within_limit(doc, pool_ids);
    if (!text.ok()) return std::move(text).take_failure();
    WholeText written{std::move(text).value(), doc.versions.size()};
    if (tail->read) written.ids_named_past_bound.emplace();
    return written;
  }
  LocalHistory whole = doc;
  const size_t count = whole.versions.size() + tail->versions.size();
  std::vector<std::string> tail_ids;
  tail_ids.reserve(tail->versions.size());
  for (const LocalHistoryVersion& v : tail->versions) tail_ids.push_back(v.id);
  whole.versions.reserve(count);
  for (LocalHistoryVersion& v : tail->versions) whole.versions.push_back(std::move(v));
  // A stored version past the bound may name one this save removes (a deletion, the
  // retention's thinning: clocks differ, times are equal), which the caller's document
  // never showed it naming: it takes the removed one's parents, so the save is not
  // refused for a link it could not see. What the caller's document names is still
  // checked whole below.
  hand_over_removed_parents(whole.versions, doc.versions.size(), tail->removed_parents);
  local_history_normalize(whole);
  if (IoStatus checked = check_whole(whole); !checked.ok()) return std::move(checked).take_failure();
  auto text = local_history_text_within_limit(whole, pool_ids);
  if (!text.ok()) return std::move(text).take_failure();
  if (whole.versions.size() != count) {
    std::unordered_set<std::string_view> kept;
    kept.reserve(whole.versions.size());
    for (const LocalHistoryVersion& v : whole.versions) kept.insert(v.id);
    erase_if(doc.versions, [&](const LocalHistoryVersion& v) { return !kept.contains(v.id); });
    // As in the document written: no version names one the fit pruned, so the caller's
    // next whole write of this document names only parents that are stored.
    for (LocalHistoryVersion& v : doc.versions) retain_known_parent_ids(v.parent_ids, v.id, kept);
    erase_if(tail_ids, [&](const std::string& id) { return kept.contains(id); });
  } else {
    tail_ids.clear();
  }
  std::vector<std::string> named_past = ids_named_past(whole, doc);
  const size_t written = whole.versions.size();
  whole.loaded_at_bound = false;
  whole.ids_named_past_bound.reset();
  return WholeText{std::move(text).value(), written, std::move(whole), std::move(tail_ids), std::move(named_past)};
}

// The normalised copy of `doc` that a save writes, or the refusal naming `where`.
IoResult<LocalHistory> checked_copy(const LocalHistory& doc, std::string_view where) {
  LocalHistory copy = doc;
  if (IoStatus checked = check_in_place(copy, where); !checked.ok()) return std::move(checked).take_failure();
  return copy;
}

// What follows a written document: the archive catches up (its failure is its own),
// then the files no copy of the document refers to go, when the save may have left
// some (local_history_save_needs_orphan_removal).
// `changes`, when known, are what the save changed; `path` is where it was written.
// With `folder_made_here` (the caller's handle found the folder absent), a save that
// released nothing has only referred-to files there: the file counts as swept.
IoStatus after_write(const AppState& state, const LocalHistory& written, const std::filesystem::path& path,
                     const HistoryStoragePoolsConfig& config, std::span<const std::string> dropped_pool_ids,
                     const HistoryDocumentChanges* changes, bool folder_made_here = false) {
  if (changes != nullptr) {
    timeline_archive_sync_changes_after_history_write(state, written, *changes);
  } else {
    timeline_archive_sync_after_history_write(state, written);
  }
  if (folder_made_here && changes != nullptr && !changes->stored_files_released && dropped_pool_ids.empty() &&
      local_history_new_folder_needs_no_sweep(config, written)) {
    local_history_mark_swept(state.root, written);
    return {};
  }
  if (!local_history_save_needs_orphan_removal(state.root, written, changes, !dropped_pool_ids.empty())) return {};
  return local_history_delete_orphan_files(state, written, config, dropped_pool_ids, &path);
}

// Writes the checked document's text whole at `path` (its journal folded in); once it
// has landed, `doc` (the caller's document) takes what the versions past it now name.
IoStatus write_whole_at(const AppState& state, const std::filesystem::path& path, WholeText& whole,
                        LocalHistory& doc) {
  if (auto written =
          history_document_write_whole(path, whole.text, whole.versions, write_durability(state, path.parent_path()));
      !written.ok())
    return written;
  if (whole.ids_named_past_bound) doc.ids_named_past_bound = std::move(whole.ids_named_past_bound);
  return {};
}

// The save of the checked document `doc` opened as printed in `as_loaded` at `path`:
// its line appended to the document's journal when it can go there
// (document_journal.h), else the document fitted to the size limit and written whole.
// The changes since `as_loaded`, and in `saved` the print of what was written; the
// pools of versions pruned are added to `pool_ids`.
// With `added`, the document is `as_loaded` with versions added there
// (local_history_persist_added): only those are printed for the journal's line.
// `written_whole`, when given, gets the document written when it holds stored versions
// `doc` does not (WholeText::whole). `elsewhere`: where `doc` was read, when not at `path`.
IoResult<HistoryDocumentChanges> write_loaded_at(const AppState& state, const std::filesystem::path& path,
                                                 LocalHistory& doc, const HistoryDocumentPrint& as_loaded,
                                                 HistoryDocumentPrint& saved, std::vector<std::string>& pool_ids,
                                                 const std::span<const size_t>* added = nullptr,
                                                 std::optional<LocalHistory>* written_whole = nullptr,
                                                 const HistoryReadElsewhere* elsewhere = nullptr) {
  if (doc.versions.size() >= history_journal_min_versions()) {
    std::optional<HistoryDocumentPrint> print;
    if (added != nullptr) print = HistoryDocumentPrint::with_added(as_loaded, doc, *added);
    const bool incremental = print.has_value();
    saved = incremental ? std::move(*print) : HistoryDocumentPrint::of(doc);
    HistoryDocumentChanges changes =
        incremental ? history_document_changes_of_added(doc, *added) : history_document_changes(as_loaded, saved);
    // A version placed after the last of a document read to the bound would go after
    // the stored versions it left out, and one it writes may name a parent among them
    // (or nowhere): those saves are written whole, with them, and checked so.
    if (!doc.loaded_at_bound || changed_parents_held(doc, changes)) {
      auto appended = history_journal_append(path, as_loaded, doc, changes,
                                             write_durability(state, path.parent_path()), doc.loaded_at_bound ? 1 : 0);
      if (!appended.ok()) return std::move(appended).take_failure();
      if (*appended) return changes;
    }
  }
  auto text = whole_text(path, doc, pool_ids, &as_loaded, elsewhere);
  if (!text.ok()) return std::move(text).take_failure();
  if (auto written = write_whole_at(state, path, *text, doc); !written.ok()) return std::move(written).take_failure();
  // The fit may have pruned versions (and normalised again), stored ones past the
  // caller's document among them: those are removed too, and their files released.
  saved = HistoryDocumentPrint::of(doc);
  HistoryDocumentChanges changes = history_document_changes(as_loaded, saved);
  if (!text->pruned_tail_ids.empty()) {
    for (std::string& id : text->pruned_tail_ids) changes.removed_version_ids.push_back(std::move(id));
    changes.stored_files_released = true;
  }
  if (written_whole != nullptr) *written_whole = std::move(text->whole);
  return changes;
}

// The save of the checked document `doc` (fitted to the size limit here) at the data
// path `rel`; with `as_loaded`, the archive is told only what changed since that
// document (returned), else the whole document (no changes returned).
IoResult<HistoryDocumentChanges> persist_checked_at_rel(const AppState& state, std::string_view rel,
                                                        LocalHistory& doc, const HistoryDocumentPrint* as_loaded,
                                                        HistoryDocumentPrint* saved,
                                                        const HistoryStoragePoolsConfig& config,
                                                        std::span<const std::string> dropped_pool_ids,
                                                        const std::span<const size_t>* added = nullptr,
                                                        bool folder_made_here = false,
                                                        const HistoryReadElsewhere* elsewhere = nullptr) {
  // The pools the caller's save drops versions of, then those of the versions pruned.
  std::vector<std::string> pool_ids(dropped_pool_ids.begin(), dropped_pool_ids.end());
  auto path = resolve_data_path(state.root, rel);
  if (!path.ok()) return std::move(path).take_failure();
  timeline_archive_before_history_write(state, doc.drive_id, doc.file_name);
  // From the note on, a failed write leaves the note as a repair (no sync follows).
  const auto write_failed = [&]() { timeline_archive_history_write_failed(state, doc.drive_id, doc.file_name); };
  std::optional<HistoryDocumentChanges> changes;
  std::optional<LocalHistory> written_whole;  // the document written, when more than `doc`
  if (as_loaded != nullptr) {
    auto written =
        write_loaded_at(state, *path, doc, *as_loaded, *saved, pool_ids, added, &written_whole, elsewhere);
    if (!written.ok()) {
      write_failed();
      return std::move(written).take_failure();
    }
    changes = std::move(written).value();
    auto current = resolve_data_path(state.root, local_history_rel_path(doc.drive_id, doc.file_name));
    changes->written_at_current_path = current.ok() && *current == *path;
  } else {
    auto text = whole_text(*path, doc, pool_ids);
    if (!text.ok()) {
      write_failed();
      return std::move(text).take_failure();
    }
    if (auto written = write_whole_at(state, *path, *text, doc); !written.ok()) {
      write_failed();
      return std::move(written).take_failure();
    }
    written_whole = std::move(text->whole);
  }
  if (auto after = after_write(state, written_whole ? *written_whole : doc, *path, config, pool_ids,
                               changes ? &*changes : nullptr, folder_made_here);
      !after.ok())
    return std::move(after).take_failure();
  return changes.value_or(HistoryDocumentChanges{});
}

}  // namespace

IoStatus local_history_persist(const AppState& state, std::string_view rel, const LocalHistory& doc,
                               const HistoryStoragePoolsConfig& config,
                               std::span<const std::string> dropped_pool_ids) {
  auto copy = checked_copy(doc, rel);
  if (!copy.ok()) return std::move(copy).take_failure();
  auto saved = persist_checked_at_rel(state, rel, *copy, nullptr, nullptr, config, dropped_pool_ids);
  if (!saved.ok()) return std::move(saved).take_failure();
  return {};
}

IoResult<HistoryDocumentChanges> local_history_persist_loaded(const AppState& state, std::string_view rel,
                                                              LocalHistory& doc, const HistoryDocumentPrint& as_loaded,
                                                              HistoryDocumentPrint& saved,
                                                              const HistoryStoragePoolsConfig& config,
                                                              std::span<const std::string> dropped_pool_ids,
                                                              bool folder_made_here,
                                                              const HistoryReadElsewhere* read_elsewhere) {
  if (IoStatus checked = check_in_place(doc, rel); !checked.ok()) return std::move(checked).take_failure();
  return persist_checked_at_rel(state, rel, doc, &as_loaded, &saved, config, dropped_pool_ids, nullptr,
                                folder_made_here, read_elsewhere);
}

IoResult<HistoryDocumentChanges> local_history_persist_added(const AppState& state, std::string_view rel,
                                                             LocalHistory& doc, const HistoryDocumentPrint& as_loaded,
                                                             std::span<const size_t> added, HistoryDocumentPrint& saved,
                                                             const HistoryStoragePoolsConfig& config,
                                                             std::span<const std::string> dropped_pool_ids,
                                                             bool folder_made_here) {
  if (IoStatus checked = check_added_in_place(doc, added, rel); !checked.ok()) return std::move(checked).take_failure();
  return persist_checked_at_rel(state, rel, doc, &as_loaded, &saved, config, dropped_pool_ids, &added,
                                folder_made_here);
}

IoStatus local_history_persist_to_abs(const AppState& state, const std::filesystem::path& path,
                                      const LocalHistory& doc, const HistoryStoragePoolsConfig& config) {
  auto copy = checked_copy(doc, path.string());
  if (!copy.ok()) return std::move(copy).take_failure();
  std::vector<std::string> pool_ids;
  auto text = whole_text(path, *copy, pool_ids);
  if (!text.ok()) return std::move(text).take_failure();
  timeline_archive_before_history_write(state, copy->drive_id, copy->file_name);
  if (auto written = write_whole_at(state, path, *text, *copy); !written.ok()) {
    timeline_archive_history_write_failed(state, copy->drive_id, copy->file_name);
    return written;
  }
  return after_write(state, text->whole ? *text->whole : *copy, path, config, pool_ids, nullptr);
}

IoResult<HistoryDocumentChanges> local_history_persist_loaded_to_abs(const AppState& state,
                                                                     const std::filesystem::path& path,
                                                                     LocalHistory& doc,
                                                                     const HistoryDocumentPrint& as_loaded,
                                                                     HistoryDocumentPrint& saved,
                                                                     const HistoryStoragePoolsConfig& config) {
  if (IoStatus checked = check_in_place(doc, path.string()); !checked.ok()) return std::move(checked).take_failure();
  std::vector<std::string> pool_ids;
  timeline_archive_before_history_write(state, doc.drive_id, doc.file_name);
  std::optional<LocalHistory> written_whole;
  auto changes = write_loaded_at(state, path, doc, as_loaded, saved, pool_ids, nullptr, &written_whole);
  if (!changes.ok()) {
    timeline_archive_history_write_failed(state, doc.drive_id, doc.file_name);
    return std::move(changes).take_failure();
  }
  if (auto after = after_write(state, written_whole ? *written_whole : doc, path, config, pool_ids, &*changes);
      !after.ok())
    return std::move(after).take_failure();
  return changes;
}

std::optional<std::string> local_history_validate_parent_graph(const LocalHistoryVersions& versions,
                                                               bool parents_may_be_left_out) {
  VersionIdTable index_of(versions);
  for (size_t i = 0; i < versions.size(); ++i) {
    if (index_of.add(i) != i) return graph_fault("duplicate version id " + versions[i].id);
  }
  ParentLists parents;
  parents.begin.reserve(versions.size() + 1);
  parents.targets.reserve(versions.size());
  for (size_t i = 0; i < versions.size(); ++i) {
    parents.begin.push_back(parents.targets.size());
    const LocalHistoryVersion& v = versions[i];
    for (const std::string& entry : v.parent_ids) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      if (parent.empty()) continue;
      if (parent == v.id) return graph_fault("version " + v.id + " lists itself in parent_ids");
      const size_t found = index_of.find(parent);
      if (found == VersionIdTable::kNone) {
        if (parents_may_be_left_out) continue;
        return graph_fault("version " + v.id + " references missing parent " + std::string(parent));
      }
      parents.targets.push_back(found);
    }
  }
  parents.begin.push_back(parents.targets.size());
  return find_parent_cycle(versions, parents);
}

}  // namespace kelvo::history

namespace kelvo::history {

std::optional<std::string> local_history_validate_added_versions(const LocalHistoryVersions& versions,
                                                                 std::span<const size_t> added,
                                                                 bool parents_may_be_left_out) {
  // A handful of added versions are looked up by a walk over the ids; more, or added
  // versions that name one another (a cycle could run through them), take the whole check.
  constexpr size_t kMostAdded = 4;
  if (added.size() > kMostAdded) return local_history_validate_parent_graph(versions, parents_may_be_left_out);
  const auto is_added = [&](size_t i) { return std::binary_search(added.begin(), added.end(), i); };
  const auto position_of = [&](std::string_view id, size_t skip) {
    for (size_t i = 0; i < versions.size(); ++i) {
      if (i != skip && versions[i].id == id) return i;
    }
    return versions.size();
  };
  bool sound = true;
  for (const size_t a : added) {
    const LocalHistoryVersion& v = versions[a];
    if (position_of(v.id, a) != versions.size()) sound = false;  // a duplicate id
    for (const std::string& entry : v.parent_ids) {
      const std::string_view parent = trim_unicode_whitespace(entry);
      if (parent.empty()) continue;
      const size_t found = parent == v.id ? versions.size() : position_of(parent, a);
      if (found == versions.size() || is_added(found)) sound = false;
    }
    if (!sound) break;
  }
  if (sound) return std::nullopt;
  return local_history_validate_parent_graph(versions, parents_may_be_left_out);
}

}  // namespace kelvo::history
