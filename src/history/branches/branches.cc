/*
 * Edits the branch table of one file's history document and saves the result through a FileHistory
 * write handle. Deleting, switching and updating title and note share edit_branch_table, which
 * loads, normalises, runs the operation's lambda and commits when the lambda succeeds. Creating
 * has its own path, because the version it starts from may sit in another copy of the document, in
 * the catalogue or in the timeline archive, and these are brought in before the checks. All edits
 * are made on the handle's document in memory, so an early return before the commit drops them.
 */
#include "history/branches/branches.h"

#include <string>
#include <utility>
#include <variant>

#include "base/utf8.h"
#include "history/branches/branch_ids.h"
#include "history/documents/catalog_stubs.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/documents/file_history.h"
#include "history/documents/file_lock_stripes.h"
#include "history/hooks/archive_hooks.h"
#include "history/location/history_folder_config.h"
#include "history/versions/save_reasons.h"
#include "settings/app_preferences.h"

namespace kelvo::history {
namespace {

IoError coded(IoErrorKind kind, std::string_view code) { return IoError::with_message(kind, std::string(code)); }

HistoryStoragePoolsConfig config_or_saved(const AppState& state,
                                          const std::optional<HistoryStoragePoolsConfig>& config) {
  return config ? *config : load_history_storage_pools_config(state.root);
}

// False while the history folder is unavailable, unless versions go to cloud history.
bool history_folder_usable(const AppState& state) {
  // The preferences are read just when the folder is unavailable; both cloud flags must then be
  // on, since either one alone still leaves versions without a place to go.
  if (!std::holds_alternative<HistoryFolderUnavailable>(history_folder_availability())) return true;
  const CloudHistoryPreferences cloud = app_preferences_load(state.root).cloud_history;
  return cloud.enabled && cloud.cloud_primary_storage;
}

bool has_version(const LocalHistory& doc, std::string_view id) {
  for (const LocalHistoryVersion& v : doc.versions) {
    if (v.id == id) return true;
  }
  return false;
}

// `normalized_id` must already be normalised: a raw "Main" would match nothing. The pointer leads
// into doc.branches, so it must not be used after entries are added or removed.
LocalHistoryBranch* find_branch(LocalHistory& doc, std::string_view normalized_id) {
  for (LocalHistoryBranch& b : doc.branches) {
    if (normalize_branch_id(b.branch_id) == normalized_id) return &b;
  }
  return nullptr;
}

// A version rebuilt from an archive row: what the row carries, the defaults of a
// stored version for the rest, then version_fill_defaults (which turns a note or tags
// into a legacy annotation and derives the summary).
LocalHistoryVersion version_from_archive_row(const LocalHistoryVersion& row) {
  LocalHistoryVersion v;
  v.id = row.id;
  v.timestamp_ms = row.timestamp_ms;
  v.saved_at_ms = row.saved_at_ms;
  v.size_bytes = row.size_bytes;
  v.thumb_rel = row.thumb_rel;
  v.snapshot_rel = row.snapshot_rel;
  v.reason = row.reason;
  v.reason_label = reason_label_or_default(row.reason, row.reason_label);
  v.note = row.note;
  v.tags = row.tags;
  v.cloud_version_id = row.cloud_version_id;
  v.pinned = row.pinned;
  v.summary = row.summary;
  v.is_milestone = row.is_milestone;
  v.milestone_title = row.milestone_title;
  v.risk_detail = row.risk_detail;
  v.source = row.source;
  v.storage_pool_id = row.storage_pool_id;
  // A row without a branch is placed on "main" explicitly. The commit kind and semantic mode below
  // get their fallbacks the same way, before version_fill_defaults sees the version.
  v.branch_id = row.branch_id ? row.branch_id : std::optional<std::string>("main");
  v.parent_ids = row.parent_ids;
  v.storage = row.storage;
  v.commit_kind = row.commit_kind ? row.commit_kind : std::optional<std::string>("snapshot");
  v.semantic_mode = row.semantic_mode ? row.semantic_mode : std::optional<std::string>("none");
  v.semantic_operations = row.semantic_operations;
  version_fill_defaults(v);
  return v;
}

// Appends the archive's row of `version_id` to the document; false when the archive
// has none or cannot be read.
bool restore_version_from_archive(const AppState& state, LocalHistory& doc, std::string_view drive_id,
                                  std::string_view file_name, std::string_view version_id) {
  // The search is bounded, so a version further back than the newest kBranchCreateArchiveRows rows
  // counts as not found even if the archive still holds it.
  auto rows = timeline_archive_list_file_versions(state, drive_id, file_name, kBranchCreateArchiveRows);
  if (!rows.ok()) return false;
  for (const LocalHistoryVersion& row : *rows) {
    if (row.id != version_id) continue;
    doc.versions.push_back(version_from_archive_row(row));
    return true;
  }
  return false;
}

// The text trimmed, or absent when it is not given or blank.
std::optional<std::string> trimmed_or_absent(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// One locked read-modify-write of the stored document: loads and normalises it, lets
// `change` edit it and name the entry to return, and saves it when `change` succeeds.
template <class Change>
IoResult<LocalHistoryBranch> edit_branch_table(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name,
                                               const std::optional<HistoryStoragePoolsConfig>& config,
                                               Change&& change) {
  // The handle lives until the function returns, which keeps load, edit and save one unit under
  // the file's lock stripe.
  auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  // An absent document is a failure here, as there is no table to edit; creation makes no such
  // check, since it can work from merged copies and stubs.
  if (!history->existed()) return failure(history->absent_error());
  // Normalising comes before `change`, so that the lambdas look up and edit the table in its
  // normalised form.
  local_history_normalize(history->edit());
  IoResult<LocalHistoryBranch> changed = change(history->edit());
  // A refused change returns before the commit, so whatever the lambda had already edited is not
  // stored.
  if (!changed.ok()) return changed;
  auto saved = history->commit(config_or_saved(state, config));
  if (!saved.ok()) return std::move(saved).take_failure();
  // The entry was copied out by the lambda, so it stays valid whatever the commit does with the
  // document, and it is handed back only once the save has succeeded.
  return changed;
}

}  // namespace

IoResult<LocalHistoryBranch> history_branch_create_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, std::string_view from_version_id,
                                                        std::optional<std::string_view> name, bool switch_to,
                                                        const std::optional<HistoryStoragePoolsConfig>& config) {
  if (!history_folder_usable(state)) return failure(coded(IoErrorKind::other, "history_folder_unavailable"));
  // The merged document is saved at the primary path: a primary document that exists
  // but cannot be read is never written over.
  auto history = FileHistory::open_for_write(state, drive_id, FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  // Copies and stubs must be in the document before the version is looked for; otherwise a version
  // known only from one of them would be sought in the archive or reported as not found.
  history->merge_copies();
  LocalHistory& doc = history->edit();
  local_history_add_catalog_stubs(state, doc);
  // The archive is asked only when the document lacks the version. A row found there is appended
  // to the document and is saved together with the new branch, or dropped with it if a later check
  // fails.
  if (!has_version(doc, from_version_id) &&
      !restore_version_from_archive(state, doc, drive_id, file_name, from_version_id)) {
    return failure(coded(IoErrorKind::not_found, "version_not_found"));
  }
  // This follows the possible restore, so that the version brought back is normalised with the
  // rest and the duplicate check below sees the final table.
  local_history_normalize(doc);

  const std::string branch_id = branch_id_from_request(name);
  // Both sides are compared normalised: a request for "Main" keeps its spelling in `branch_id` but
  // is looked up as "main", and so is refused as existing.
  if (find_branch(doc, normalize_branch_id(branch_id)) != nullptr) {
    return failure(coded(IoErrorKind::invalid_input, "branch_exists"));
  }
  // Base and head both start at the same version; the head entry is what branch_head_version_id
  // falls back on while no version is on the branch.
  LocalHistoryBranch branch{branch_id, std::string(branch_type_of(branch_id)), std::string(from_version_id),
                            std::string(from_version_id), std::nullopt, std::nullopt};
  doc.branches.push_back(branch);
  if (switch_to) doc.active_branch_id = branch_id;

  auto saved = history->commit(config_or_saved(state, config));
  if (!saved.ok()) return std::move(saved).take_failure();
  return branch;
}

IoResult<LocalHistoryBranch> history_branch_delete_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name,
                                                        std::optional<std::string_view> branch_id,
                                                        const std::optional<HistoryStoragePoolsConfig>& config) {
  return edit_branch_table(state, drive_id, file_name, config, [&](LocalHistory& doc) -> IoResult<LocalHistoryBranch> {
    // The request is mapped as at creation, so "my idea" finds the branch "my-idea". An absent or
    // blank id turns into a new "take/<ms>" id, which normally matches no entry and ends in
    // "branch_not_found", not in deleting main.
    const std::string deleted = normalize_branch_id(branch_id_from_request(branch_id));
    if (deleted == "main") return failure(coded(IoErrorKind::invalid_input, "branch_delete_main"));
    const LocalHistoryBranch* entry = find_branch(doc, deleted);
    if (entry == nullptr) return failure(coded(IoErrorKind::not_found, "branch_not_found"));
    // A copy is needed because `entry` points into the table that branches_remove_id shrinks
    // below.
    LocalHistoryBranch removed = *entry;

    // The versions go to the branch the base version sits on, when that is another.
    std::string target = "main";
    const std::string_view base = removed.base_version_id ? trim_unicode_whitespace(*removed.base_version_id)
                                                          : std::string_view();
    if (!base.empty()) {
      for (const LocalHistoryVersion& v : doc.versions) {
        if (v.id != base) continue;
        std::string base_branch = normalize_branch_id(v.branch_id);
        // If the base sits on the deleted branch itself, the target stays "main"; otherwise the
        // versions would be moved to the very branch being removed. Deleting "take/b" whose base
        // is on "take/a" sends its versions to "take/a".
        if (base_branch != deleted) target = std::move(base_branch);
        break;
      }
    }
    for (LocalHistoryVersion& v : doc.versions) {
      // A version without a branch id normalises to "main" and is left alone, since main was
      // refused above.
      if (normalize_branch_id(v.branch_id) == deleted) v.branch_id = target;
    }
    branches_remove_id(doc.branches, deleted);
    if (normalize_branch_id(doc.active_branch_id) == deleted) doc.active_branch_id = target;
    // The shared pass in edit_branch_table ran before this edit, so the changed branches and
    // versions are normalised again before the save.
    local_history_normalize(doc);
    return removed;
  });
}

IoResult<LocalHistoryBranch> history_branch_switch_core(const AppState& state, std::string_view drive_id,
                                                        std::string_view file_name, std::string_view branch_id,
                                                        const std::optional<HistoryStoragePoolsConfig>& config) {
  return edit_branch_table(state, drive_id, file_name, config, [&](LocalHistory& doc) -> IoResult<LocalHistoryBranch> {
    // The id is normalised but not mapped as for creation: "my idea" does not find "my-idea", and
    // a blank id selects main.
    const LocalHistoryBranch* entry = find_branch(doc, normalize_branch_id(branch_id));
    if (entry == nullptr) return failure(coded(IoErrorKind::not_found, "branch_not_found"));
    doc.active_branch_id = entry->branch_id;
    return *entry;
  });
}

IoResult<LocalHistoryBranch> history_branch_meta_update_core(const AppState& state, std::string_view drive_id,
                                                             std::string_view file_name, std::string_view branch_id,
                                                             std::optional<std::string_view> title,
                                                             std::optional<std::string_view> note,
                                                             const std::optional<HistoryStoragePoolsConfig>& config) {
  return edit_branch_table(state, drive_id, file_name, config, [&](LocalHistory& doc) -> IoResult<LocalHistoryBranch> {
    // Main can be given a title and note too, unlike in deletion. A blank id becomes a new
    // "take/<ms>" id here, so it does not fall back to main.
    LocalHistoryBranch* entry = find_branch(doc, normalize_branch_id(branch_id_from_request(branch_id)));
    if (entry == nullptr) return failure(coded(IoErrorKind::not_found, "branch_not_found"));
    // Both fields are assigned on each call, so a caller that changes one must pass the current
    // text of the other as well.
    entry->title = trimmed_or_absent(title);
    entry->note = trimmed_or_absent(note);
    return *entry;
  });
}

}  // namespace kelvo::history
