#include "history/documents/orphan_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "base/long_lived_key_set.h"
#include "base/utf8.h"
#include "core/history_root.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_gc.h"
#include "history/documents/document_copies.h"
#include "history/documents/document_journal.h"
#include "history/documents/document_paths.h"
#include "history/documents/swept_folder_marker.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/stored_file_delete.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {
namespace {

namespace fs = std::filesystem;

// Whether a version's pool id adds a folder the removal may delete in: not a blank
// one, and not "external_apfs:<folder>", whose text would choose a folder (such an id
// names none: storage_pool_resolution.h gives the history root, already among the roots).
bool names_pool_folder(std::string_view pool_id) {
  const std::string_view id = trim_unicode_whitespace(pool_id);
  return !id.empty() && !id.starts_with("external_apfs:");
}

// What the versions of every copy refer to in the file's folder (`folder_rel`): the
// names there of their snapshots and thumbnails (views into the documents, which
// outlive it) and of their high-quality thumbnails, kept as the version ids they are
// made of, so a long history costs no path text per version.
struct References {
  std::string folder_rel;
  std::string_view hq_suffix;
  std::unordered_set<std::string_view> names;         // files named directly in the folder
  std::unordered_set<std::string_view> plain_ids;     // ids that are their own path segment
  std::unordered_set<std::string> sanitized_ids;      // the others, as their segment

  void add(const LocalHistory& doc) {
    for (const LocalHistoryVersion& v : doc.versions) {
      add_path(trim_unicode_whitespace(v.snapshot_rel));
      add_path(trim_unicode_whitespace(v.thumb_rel));
      if (is_ascii_path_segment(v.id)) {
        plain_ids.insert(v.id);
      } else {
        sanitized_ids.insert(sanitize_ascii_path_segment(v.id));
      }
    }
  }
  // Whether the file `name` in the folder is referred to.
  bool contains(std::string_view name) const {
    if (name.ends_with(hq_suffix)) {
      const std::string_view id = name.substr(0, name.size() - hq_suffix.size());
      if (plain_ids.contains(id) || sanitized_ids.contains(std::string(id))) return true;
    }
    return names.contains(name);
  }

 private:
  // Keeps the name of a stored path that lies directly in the folder; others name no
  // file the removal looks at.
  void add_path(std::string_view path) {
    if (path.size() <= folder_rel.size() + 1 || !path.starts_with(folder_rel) || path[folder_rel.size()] != '/')
      return;
    const std::string_view name = path.substr(folder_rel.size() + 1);
    if (name.find('/') == std::string_view::npos) names.insert(name);
  }
};

// The files whose folders a removal went through since this process began, by data
// root and file-name key: one entry for every file saved in this run, kept for the
// program's life, so held out of the heap (base/long_lived_key_set.h) with the data root
// and the drive's folder held once. A key is the data root and the file's history
// folder (local_history_dir_rel_path), split at the folder's last '/': the group is the
// root and the drive's folder, the name the file's own segment.
class SweptFiles {
 public:
  bool contains(const fs::path& data_root, const LocalHistory& doc) {
    const Key key = swept_key(data_root, doc);
    std::lock_guard lock(mutex_);
    return keys_->contains(key.group, key.name());
  }
  void insert(const fs::path& data_root, const LocalHistory& doc) {
    const Key key = swept_key(data_root, doc);
    std::lock_guard lock(mutex_);
    keys_->insert(key.group, key.name());
  }
  void forget_all() {
    std::lock_guard lock(mutex_);
    keys_ = std::make_unique<LongLivedKeySet>();
  }

 private:
  struct Key {
    std::string group;  // "<data root>\0History/local/<drive segment>"
    std::string folder;  // the file's history folder, whose last segment is the name
    size_t name_at = 0;
    std::string_view name() const { return std::string_view(folder).substr(name_at); }
  };
  static Key swept_key(const fs::path& data_root, const LocalHistory& doc) {
    Key key;
    key.folder = local_history_dir_rel_path(doc.drive_id, doc.file_name);
    const size_t slash = key.folder.rfind('/');
    key.name_at = slash == std::string::npos ? 0 : slash + 1;
    key.group.reserve(data_root.native().size() + 1 + key.name_at);
    key.group.append(data_root.native());
    key.group.push_back('\0');
    key.group.append(key.folder, 0, key.name_at);
    return key;
  }

  std::mutex mutex_;
  std::unique_ptr<LongLivedKeySet> keys_ = std::make_unique<LongLivedKeySet>();
};

thread_local uint64_t t_folder_sweeps = 0;

SweptFiles& swept_files() {
  static SweptFiles swept;
  return swept;
}

bool is_kept_document_file(std::string_view name) { return name == "history.json" || name.starts_with("history.json."); }

// Deletes the unreferenced files of the folder `folder_rel` under `root`.
IoStatus clean_folder(const fs::path& root, const References& referenced) {
  const std::string& folder_rel = referenced.folder_rel;
  auto folder = history_rel_to_abs(root, folder_rel);
  if (!folder.ok()) return {};
  struct stat st {};
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (!check_path_inside_root(root, *folder).ok()) {
    std::cerr << "[history] orphan removal: a history folder lies outside its pool; left alone" << std::endl;
    return {};
  }
  ++t_folder_sweeps;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  std::vector<fs::path> orphans;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return failure(IoError::from_errno(ec.value()));
    const std::string& path = it->path().native();
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (is_kept_document_file(name) || referenced.contains(name)) continue;
    // The listing's own type where the file system gives one (a link counts as a file).
    std::error_code type_ec;
    const fs::file_type type = it->symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::directory) continue;
    orphans.push_back(it->path());
  }
  if (ec) return failure(IoError::from_errno(ec.value()));
  for (const fs::path& path : orphans) {
    (void)delete_stored_file_checked(root, path);
  }
  return {};
}

}  // namespace

IoStatus local_history_delete_orphan_files(const AppState& state, const LocalHistory& doc,
                                           const HistoryStoragePoolsConfig& config,
                                           std::span<const std::string> dropped_pool_ids,
                                           const fs::path* written_at) {
  const HistoryDocumentCopies found = find_history_document_copies(state.root, config, doc.drive_id, doc.file_name,
                                                                   written_at != nullptr ? &doc : nullptr, written_at);
  if (found.any_unreadable) {
    std::cerr << "[history] orphan removal skipped: a copy of a history document cannot be read" << std::endl;
    return {};
  }
  References referenced;
  referenced.folder_rel = local_history_dir_rel_path(doc.drive_id, doc.file_name);
  referenced.hq_suffix = version_thumb_hq_suffix(doc.file_name);
  referenced.add(doc);
  for (const HistoryDocumentCopy& copy : found.copies) referenced.add(copy.doc());

  // The history root, the roots copies lie in, the pools versions name, then the pools
  // of the versions the save dropped.
  std::vector<fs::path> roots;
  std::set<fs::path> keys;
  auto add_root = [&](const fs::path& root) {
    if (!root.empty() && keys.insert(pool_root_key(root)).second) roots.push_back(root);
  };
  add_root(history_root(state.root));
  for (const HistoryDocumentCopy& copy : found.copies) add_root(copy.pool_root);
  auto add_named = [&](const LocalHistory& d) {
    for (const LocalHistoryVersion& v : d.versions) {
      if (v.storage_pool_id && names_pool_folder(*v.storage_pool_id)) {
        add_root(storage_pool_root(state.root, config, v.storage_pool_id));
      }
    }
  };
  add_named(doc);
  for (const HistoryDocumentCopy& copy : found.copies) add_named(copy.doc());
  for (const std::string& id : dropped_pool_ids) {
    if (names_pool_folder(id)) add_root(storage_pool_root(state.root, config, id));
  }

  for (const fs::path& root : roots) {
    auto cleaned = clean_folder(root, referenced);
    if (!cleaned.ok()) return cleaned;
  }
  auto collected = delta_gc_local_chunks(state, config, doc.drive_id, doc.file_name, found);
  if (!collected.ok()) return collected;
  swept_files().insert(state.root, doc);
  // A long history whose files all lie in the history root's folder, just written
  // there: the folder is known clean now (swept_folder_marker.h).
  if (written_at != nullptr && roots.size() == 1 && doc.versions.size() >= history_journal_min_versions()) {
    auto folder = history_rel_to_abs(roots.front(), referenced.folder_rel);
    if (folder.ok() && *folder == written_at->parent_path()) history_swept_marker_write_clean(*written_at);
  }
  return collected;
}

bool local_history_new_folder_needs_no_sweep(const HistoryStoragePoolsConfig& config, const LocalHistory& doc) {
  if (!config.secondary_pools.empty()) return false;
  return std::none_of(doc.versions.begin(), doc.versions.end(), [](const LocalHistoryVersion& v) {
    return v.storage_pool_id && names_pool_folder(*v.storage_pool_id);
  });
}

void local_history_mark_swept(const fs::path& data_root, const LocalHistory& doc) {
  swept_files().insert(data_root, doc);
}

uint64_t local_history_folder_sweeps_on_this_thread() { return t_folder_sweeps; }

void local_history_forget_swept_for_testing() { swept_files().forget_all(); }

bool local_history_save_needs_orphan_removal(const fs::path& data_root, const LocalHistory& doc,
                                             const HistoryDocumentChanges* changes, bool dropped_pools) {
  if (changes == nullptr || changes->stored_files_released || dropped_pools) return true;
  return !swept_files().contains(data_root, doc);
}

}  // namespace kelvo::history
