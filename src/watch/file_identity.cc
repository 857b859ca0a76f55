#include "watch/file_identity.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include "core/diagnostic_log.h"
#include "base/create_dirs.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "core/json_file.h"
#include "history/documents/document_file_name_peek.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/history_index_lock.h"
#include "history/location/stable_file_ids.h"
#include "history/location/storage_pools_config.h"
#include "history/opened_copies/open_context.h"
#include "history/versions/timeline_events.h"
#include "watch/file_location.h"
#include "watch/history_index_renames.h"
#include "watch/orphan_histories.h"

namespace kelvo::watch {
namespace fs = std::filesystem;

namespace {

// Whether the file's history folder (its readable segment) holds a document that names
// it and shows a version (history_document_shows_versions), told without a parse.
bool history_folder_shows_versions(const AppState& state, std::string_view drive_id, const std::string& key) {
  auto folder = resolve_data_path(state.root, history::local_history_dir_rel_path(drive_id, key));
  if (!folder.ok()) return false;
  const UniqueFd folder_fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  return folder_fd.valid() && history::history_document_shows_versions(folder_fd.get(), key);
}

IoError code_error(IoErrorKind kind, std::string code) { return IoError::with_message(kind, std::move(code)); }

// A name given to the relink is a key as the program lists it (FileKey::from_arg's
// rule, never trimmed: "a " and "a" are two files).
std::string key_of(std::string_view name) { return history::normalize_file_key(name); }

uint32_t count_of(const history::LocalHistory& doc) {
  return static_cast<uint32_t>(std::min<size_t>(doc.versions.size(), UINT32_MAX));
}

uint32_t stored_version_count(const AppState& state, std::string_view drive_id, std::string_view key) {
  auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(key));
  return history.ok() ? count_of(history->doc()) : 0;
}

std::vector<std::string> ids_of(const history::LocalHistory& doc) {
  std::vector<std::string> ids;
  ids.reserve(doc.versions.size());
  for (const auto& v : doc.versions) ids.push_back(v.id);
  return ids;
}

FileIdentityRenameResult skipped(std::string_view reason, std::optional<std::string> stable_id = std::nullopt,
                                 uint32_t versions = 0) {
  return {false, std::move(stable_id), versions, std::string(reason)};
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool exists_at_all(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The stored references of a version whose content lies in the history root and in
// the old folder now name the same file in the new folder. Content in a storage pool
// stays where it is, and so do its references.
void follow_moved_folder(history::LocalHistoryVersion& version, std::string_view old_dir_rel,
                         std::string_view new_dir_rel) {
  if (version.storage_pool_id && !is_blank(*version.storage_pool_id)) return;
  const std::string old_prefix = std::string(old_dir_rel) + "/";
  for (std::string* rel : {&version.snapshot_rel, &version.thumb_rel}) {
    if (rel->starts_with(old_prefix)) *rel = std::string(new_dir_rel) + "/" + rel->substr(old_prefix.size());
  }
}

// Gives every stored file below `from` a name below `to` (a hard link, else a copy),
// keeping what `to` already has; the history documents themselves stay. Nothing in
// `from` changes, so a failure part-way loses nothing.
IoStatus link_stored_files(const fs::path& from, const fs::path& to, bool top) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    const std::string name = it->path().filename().string();
    if (top && (name == "history.json" || name.starts_with("history.json.") || name.starts_with("history.tmp.")))
      continue;
    const fs::path target = to / it->path().filename();
    const auto status = fs::symlink_status(it->path(), ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
    if (fs::is_directory(status)) {
      if (auto made = create_dir_all(target); !made.ok()) return made;
      if (auto linked = link_stored_files(it->path(), target, false); !linked.ok()) return linked;
      continue;
    }
    if (!fs::is_regular_file(status) || exists_at_all(target)) continue;
    fs::create_hard_link(it->path(), target, ec);
    if (ec) fs::copy_file(it->path(), target, ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
  }
  return {};
}

// The old document's versions and branches taken into the target (see the header).
void merge_into(history::LocalHistory& target, history::LocalHistory old) {
  std::set<std::string> ids;
  for (const auto& v : target.versions) ids.insert(v.id);
  for (auto& v : old.versions) {
    if (ids.insert(v.id).second) target.versions.push_back(std::move(v));
  }
  // Newest first, as a document is stored (the loader keeps the first ones).
  std::stable_sort(target.versions.begin(), target.versions.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms > b.timestamp_ms; });
  std::set<std::string> branch_ids;
  for (const auto& b : target.branches) branch_ids.insert(b.branch_id);
  for (auto& b : old.branches) {
    if (branch_ids.insert(b.branch_id).second) target.branches.push_back(std::move(b));
  }
  if (!target.active_branch_id) target.active_branch_id = std::move(old.active_branch_id);
}

struct RelinkPlace {
  std::string old_key;
  std::string new_key;
  std::string old_dir_rel;
  std::string new_dir_rel;
  fs::path old_dir;
  fs::path new_dir;
};

// Saves `doc` as the new key's document through its handle (normalised, archive-synced
// and orphan-cleaned as every save), then, with `from`, tells the archive the old key
// holds none of the versions any more; the version count under the new key.
IoResult<uint32_t> commit_moved(history::FileHistory& to, history::LocalHistory doc, history::FileHistory* from,
                                const history::HistoryStoragePoolsConfig& config) {
  to.edit() = std::move(doc);
  if (auto saved = to.commit(config); !saved.ok()) return std::move(saved).take_failure();
  if (from != nullptr) from->forget_moved(ids_of(to.doc()));
  return count_of(to.doc());
}

// The document of `history` with every stored version: one read to the loader's bound
// is read whole from where it was found, so that a move carries the versions the loader
// left out (each moved document is written whole under the new key).
IoResult<history::LocalHistory> whole_document(history::FileHistory& history) {
  const history::LocalHistory& doc = history.doc();
  if (!doc.loaded_at_bound || history.loaded_from().empty()) return doc;
  return history::local_history_read_abs_whole(history.loaded_from());
}

// Moves or merges the document and its folder; the version count under the new key.
// Each document is opened once, through a handle on the stripes the relink holds.
IoResult<uint32_t> relink_document(const AppState& state, std::string_view drive_id, const RelinkPlace& at,
                                   const history::HistoryStripeSet& held) {
  const fs::path& root = state.root;
  const history::FileKey old_key = history::FileKey::of(at.old_key);
  const history::FileKey new_key = history::FileKey::of(at.new_key);
  const std::string new_doc_rel = at.new_dir_rel + "/history.json";
  const fs::path old_doc_path = at.old_dir / "history.json";
  std::error_code ec;
  const bool same_folder = at.old_dir_rel == at.new_dir_rel ||
                           (exists_at_all(at.old_dir) && exists_at_all(at.new_dir) &&
                            fs::equivalent(at.old_dir, at.new_dir, ec));
  const auto open = [&](const history::FileKey& key) {
    return history::FileHistory::open_for_write_held(state, drive_id, key, held);
  };

  auto old_doc = open(old_key);
  if (same_folder) {
    // The one document both names reach: the old name's, renamed in place; or already
    // the new name's.
    const bool old_there = old_doc.ok() && old_doc->existed() && old_doc->loaded_from() == old_doc_path;
    auto target = open(new_key);
    if (!target.ok()) return old_there ? std::move(target).take_failure() : IoResult<uint32_t>(uint32_t{0});
    if (!old_there) return target->existed() ? count_of(target->doc()) : uint32_t{0};
    auto renamed = whole_document(*old_doc);
    if (!renamed.ok()) return std::move(renamed).take_failure();
    renamed->file_name = at.new_key;
    return commit_moved(*target, std::move(renamed).value(), &*old_doc, history::load_history_storage_pools_config(root));
  }

  const bool old_folder = is_real_directory(at.old_dir);
  if (!old_doc.ok() || !old_doc->existed())
    return old_folder ? uint32_t{0} : stored_version_count(state, drive_id, at.new_key);
  const auto config = history::load_history_storage_pools_config(root);

  if (!exists_at_all(at.new_dir)) {
    // Opened before anything moves, so the new name's load never meets the moved
    // document.
    auto target = open(new_key);
    if (!target.ok()) return std::move(target).take_failure();
    auto whole = whole_document(*old_doc);
    if (!whole.ok()) return std::move(whole).take_failure();
    history::LocalHistory moved = std::move(whole).value();
    if (!old_folder) {
      // Found at an older place: the copy under the new name is written, the old
      // one stays where it was (its stored files with it).
      moved.file_name = at.new_key;
      return commit_moved(*target, std::move(moved), &*old_doc, config);
    }
    if (auto made = create_dir_all(at.new_dir.parent_path()); !made.ok()) return std::move(made).take_failure();
    fs::rename(at.old_dir, at.new_dir, ec);
    if (ec) return failure(IoError::from_errno(ec.value()));
    const bool moved_is_old = old_doc->loaded_from() == old_doc_path;
    if (!moved_is_old) {
      // The old name's document lay elsewhere, and stays there for the archive: the
      // moved folder's own is the one taken.
      auto there = history::local_history_load_rel(root, new_doc_rel);
      if (!there.ok()) return std::move(there).take_failure();
      moved = std::move(there).value();
    }
    moved.drive_id = std::string(drive_id);
    moved.file_name = at.new_key;
    for (auto& v : moved.versions) follow_moved_folder(v, at.old_dir_rel, at.new_dir_rel);
    history::local_history_clamp_keeping_versions(moved);
    return commit_moved(*target, std::move(moved), moved_is_old ? &*old_doc : nullptr, config);
  }

  // Only a name without any document starts afresh: one that cannot be read is never
  // overwritten (the open fails with the load's error).
  auto target = open(new_key);
  if (!target.ok()) return std::move(target).take_failure();
  history::LocalHistory merged = target->doc();
  auto whole_old = whole_document(*old_doc);
  if (!whole_old.ok()) return std::move(whole_old).take_failure();
  history::LocalHistory old = std::move(whole_old).value();
  if (old_folder) {
    for (auto& v : old.versions) follow_moved_folder(v, at.old_dir_rel, at.new_dir_rel);
  }
  merge_into(merged, std::move(old));
  merged.file_name = at.new_key;
  history::local_history_clamp_keeping_versions(merged);
  history::local_history_normalize(merged);
  if (old_folder) {
    if (auto linked = link_stored_files(at.old_dir, at.new_dir, true); !linked.ok())
      return std::move(linked).take_failure();
  }
  auto versions = commit_moved(*target, std::move(merged), &*old_doc, config);
  if (!versions.ok()) return versions;
  if (old_folder) fs::remove_all(at.old_dir, ec);
  return versions;
}

std::string stable_id_text(const std::optional<std::string>& id) {
  return id ? "Some(\"" + *id + "\")" : "None";
}

}  // namespace

std::string file_identity_pair_key(std::string_view a_key, std::string_view b_key) {
  if (b_key < a_key) std::swap(a_key, b_key);
  std::string pair(a_key);
  pair.push_back('\0');
  pair.append(b_key);
  return pair;
}

namespace {

// How a relink is asked for: by name (the link command), or by a capture that takes a
// new file for the move of an orphaned history.
enum class RelinkAsk { by_name, capture };

IoResult<FileIdentityRenameResult> apply_relink(const AppState& state, std::string_view drive_id,
                                                std::string_view old_name, std::string_view new_name, RelinkAsk ask) {
  const fs::path& root = state.root;
  RelinkPlace at{.old_key = key_of(old_name), .new_key = key_of(new_name)};
  if (at.old_key.empty() || at.new_key.empty()) return skipped(kSkipEmptyPath);
  if (!relative_path_is_safe(at.old_key) || !relative_path_is_safe(at.new_key))
    return failure(code_error(IoErrorKind::invalid_input, "invalid_path"));
  if (at.old_key == at.new_key)
    return skipped(kSkipUnchanged, history::stable_file_id_get(root, drive_id, at.new_key),
                   stored_version_count(state, drive_id, at.new_key));
  if (orphan_file_exists(state, drive_id, at.old_key) && orphan_file_exists(state, drive_id, at.new_key))
    return skipped(kSkipBothExist, history::stable_file_id_get(root, drive_id, at.new_key),
                   stored_version_count(state, drive_id, at.new_key));

  at.old_dir_rel = history::local_history_dir_rel_path(drive_id, at.old_key);
  at.new_dir_rel = history::local_history_dir_rel_path(drive_id, at.new_key);
  auto old_dir = resolve_data_path(root, at.old_dir_rel);
  if (!old_dir.ok()) return std::move(old_dir).take_failure();
  auto new_dir = resolve_data_path(root, at.new_dir_rel);
  if (!new_dir.ok()) return std::move(new_dir).take_failure();
  at.old_dir = std::move(old_dir).value();
  at.new_dir = std::move(new_dir).value();

  auto index_lock = history::history_index_lock(root);
  if (!index_lock.ok()) return std::move(index_lock).take_failure();
  const history::HistoryStripeSet held = history::history_lock_stripes_of(
      root, drive_id, {file_identity_pair_key(at.old_key, at.new_key), at.old_key, at.new_key});
  if (!held) return failure(code_error(IoErrorKind::other, "io_error"));
  // A capture's move only while it still looks like one under the locks: the new name
  // got no versions meanwhile (a restore seeds its copy's history under the index lock)
  // and nothing came back to the old name.
  if (ask == RelinkAsk::capture &&
      (stored_version_count(state, drive_id, at.new_key) != 0 || drive_file_name_taken(state, drive_id, at.old_key)))
    return skipped(kSkipNotMoved);

  auto moved_id = history::move_stable_file_id(root, drive_id, at.old_key, at.new_key);
  if (!moved_id.ok()) {
    if (moved_id.error().message == "stable_file_id_collision") return skipped(kSkipCollision);
    return std::move(moved_id).take_failure();
  }
  const std::optional<std::string> stable_id = *moved_id;

  auto versions = relink_document(state, drive_id, at, held);
  if (!versions.ok()) return std::move(versions).take_failure();

  (void)history_index_rename_recent_items(root, drive_id, at.old_key, at.new_key);
  (void)history_index_rename_live_guard_slot(root, drive_id, at.old_key, at.new_key, stable_id);
  (void)history::open_context_rename_file(state, drive_id, at.old_key, at.new_key);
  diagnostic_log(state, "[file_identity_rename] applied drive=" + std::string(drive_id) + " " + at.old_key + " -> " +
                            at.new_key + " stable=" + stable_id_text(stable_id) +
                            " versions=" + std::to_string(*versions));
  return FileIdentityRenameResult{true, stable_id, *versions, std::nullopt};
}

}  // namespace

IoResult<FileIdentityRenameResult> file_identity_apply(const AppState& state, std::string_view drive_id,
                                                       std::string_view old_name, std::string_view new_name) {
  return apply_relink(state, drive_id, old_name, new_name, RelinkAsk::by_name);
}

IoResult<FileIdentityRenameResult> file_identity_link_history(const AppState& state, const DriveId& drive_id,
                                                              std::string_view from_file_name,
                                                              std::string_view to_file_name) {
  auto result = file_identity_apply(state, drive_id.str(), from_file_name, to_file_name);
  if (result.ok() && result->applied) history::emit_history_timeline_changed(*state.services);
  return result;
}

IoResult<std::optional<FileIdentityRenameResult>> file_identity_rename_on_capture(
    const AppState& state, std::string_view drive_id, std::string_view file_name,
    const std::vector<std::string>* known_orphans) {
  const std::optional<FileIdentityRenameResult> nothing;
  if (known_orphans && known_orphans->empty()) return nothing;
  const std::string key = key_of(file_name);
  if (key.empty()) return nothing;
  auto checked_drive = DriveId::from_arg(drive_id);
  if (!checked_drive.ok()) return nothing;
  if (!resolve_file_abs_path(state, drive_id, key)) return nothing;
  // A file with a version is no renamed one: a long history kept parsed since its last
  // save answers without a read of its document.
  if (history::history_kept_with_versions(state, drive_id, history::FileKey::of(key))) return nothing;
  // Nor is one whose stored document shows a version in its first fields (a fresh
  // process saving a long history, before anything is kept).
  if (history_folder_shows_versions(state, drive_id, key)) return nothing;
  if (auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(key));
      history.ok() && !history->doc().versions.empty())
    return nothing;
  if (history::stable_file_id_get(state.root, drive_id, key)) return nothing;
  std::optional<OrphanFileHistory> sole;
  if (known_orphans) {
    auto orphans = file_identity_orphans_among(state, *checked_drive, *known_orphans, 2, key);
    if (!orphans.ok()) return std::move(orphans).take_failure();
    if (orphans->size() == 1) sole = std::move(orphans->front());
  } else {
    auto orphan = file_identity_sole_orphan(state, *checked_drive, key);
    if (!orphan.ok()) return std::move(orphan).take_failure();
    sole = std::move(orphan).value();
  }
  if (!sole) return nothing;
  // Not a move while anything stands at the old name: a link there (whose history is
  // an orphan only because links are never read) or a file that came back.
  const std::string& old_name = sole->file_name;
  if (drive_file_name_taken(state, drive_id, old_name)) return nothing;
  auto relinked = apply_relink(state, drive_id, old_name, key, RelinkAsk::capture);
  if (!relinked.ok()) return std::move(relinked).take_failure();
  if (!relinked->applied) return nothing;
  return std::optional<FileIdentityRenameResult>(std::move(relinked).value());
}

}  // namespace kelvo::watch
