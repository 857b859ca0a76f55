/*
 * Gives a version the thumbnail files of another version of the same file and records the copied
 * name in the history document. The handle overload finds the versions, works out names and pool
 * roots, copies the files and then edits the document in memory, which its caller has to commit.
 * The overload that takes names opens the handle itself and commits only when something was
 * copied. Until the ordinary thumbnail is copied, an early return puts back the document as it was
 * before merging.
 */
#include "capture/restored_thumbnails.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/create_dirs.h"
#include "base/utf8.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"
#include "previews/version_thumb_files.h"

namespace kelvo::capture {
namespace {

namespace fs = std::filesystem;

history::LocalHistoryVersion* find_version(history::LocalHistory& doc, std::string_view id) {
  auto it = std::find_if(doc.versions.begin(), doc.versions.end(), [&](const auto& v) { return v.id == id; });
  return it == doc.versions.end() ? nullptr : &*it;
}

struct ThumbNames {
  std::string thumb;
  std::string hq;
};

// The target's own snapshot path decides the kind of name: a staged snapshot gets staged thumbnail
// names, others the usual version names.
ThumbNames target_names(std::string_view drive_id, std::string_view file_name, std::string_view target_id,
                        std::string_view target_snapshot_rel) {
  if (previews::is_staged_rel_path(target_snapshot_rel)) {
    ThumbNames names{previews::staged_version_thumb_rel_path(drive_id, file_name, target_id), {}};
    names.hq = names.thumb;
    // The 10 is the length of ".thumb.png": "v1.thumb.png" becomes "v1.thumb.hq.png". The staged
    // name has to contain that ending, since replace throws std::out_of_range when find returns
    // npos.
    names.hq.replace(names.hq.find(".thumb.png"), 10, ".thumb.hq.png");
    return names;
  }
  return {history::version_thumb_rel_path(drive_id, file_name, target_id),
          history::version_thumb_hq_rel_path(drive_id, file_name, target_id)};
}

// A stored thumbnail name made absolute: staged names under the data root (beside the
// staged manifests), others under `pool_root`. None for a name that may not be joined.
std::optional<fs::path> thumb_abs(const AppState& state, const fs::path& pool_root, std::string_view rel) {
  const bool staged = previews::is_staged_rel_path(rel);
  auto path = history::history_rel_to_abs(staged ? state.root : pool_root, trim_unicode_whitespace(rel));
  if (!path) return std::nullopt;
  return *path;
}

// The error_code overload does not throw: a path that is missing or cannot be examined counts as
// not regular. Links are followed, so a link to a regular file passes.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

IoStatus copy_over(const fs::path& from, const fs::path& to) {
  if (auto made = create_dir_all(to.parent_path()); !made) return made;
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return failure(IoError::from_errno(ec.value()));
  return {};
}

}  // namespace

IoResult<bool> restore_copy_version_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                               history::FileHistory& history, std::string_view source_id,
                                               std::string_view target_id) {
  // copy_file reports an error for a file copied onto itself, so equal ids stop here.
  if (source_id == target_id) return false;
  const std::string& drive_id = history.drive_id();
  const std::string& file_name = history.file_name();
  // A document that lacks either version takes in the other copies, kept only when the
  // thumbnail is copied.
  std::optional<history::LocalHistory> unmerged;
  if (!find_version(history.edit(), source_id) || !find_version(history.edit(), target_id)) {
    unmerged = history.doc();
    history.merge_copies();
  }
  // Wraps the returns made before the thumbnail is copied. It moves the saved document back into
  // the handle, so it can serve once per call; on success the merged document stays for the
  // commit.
  auto unchanged = [&](IoResult<bool> outcome) {
    if (unmerged) history.edit() = std::move(*unmerged);
    return outcome;
  };
  const history::LocalHistory& doc = history.doc();

  const history::LocalHistoryVersion* found_source = find_version(doc, source_id);
  if (!found_source) return unchanged(false);
  const history::LocalHistoryVersion source = *found_source;
  const std::string source_thumb(trim_unicode_whitespace(source.thumb_rel));
  if (source_thumb.empty()) return unchanged(false);

  const history::LocalHistoryVersion* target = find_version(doc, target_id);
  const ThumbNames names =
      target_names(drive_id, file_name, target_id, target ? std::string_view(target->snapshot_rel) : "");
  const fs::path source_root = history::storage_pool_root(state.root, pools, source.storage_pool_id);
  // The two versions may lie in different pools, so each gets its own root; a target the document
  // lacks takes the root for no pool id.
  const fs::path target_root =
      target ? history::storage_pool_root(state.root, pools, target->storage_pool_id)
             : history::storage_pool_root(state.root, pools, std::nullopt);

  const auto source_abs = thumb_abs(state, source_root, source_thumb);
  // A source file that is not there means nothing to copy and answers false, while a target name
  // that cannot be joined is an error.
  if (!source_abs || !is_regular(*source_abs)) return unchanged(false);
  const auto target_abs = thumb_abs(state, target_root, names.thumb);
  if (!target_abs) return unchanged(failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path")));
  if (auto copied = copy_over(*source_abs, *target_abs); !copied) return unchanged(std::move(copied).take_failure());

  // The high-quality thumbnail is optional: its absence or a failed copy changes nothing.
  const auto source_hq = thumb_abs(state, source_root, history::version_thumb_hq_rel_path(drive_id, file_name, source_id));
  const auto target_hq = thumb_abs(state, target_root, names.hq);
  if (source_hq && target_hq && is_regular(*source_hq)) (void)copy_over(*source_hq, *target_hq);

  // Set only after the copy succeeded, so the document does not name a thumbnail that was never
  // written.
  if (auto* recorded = find_version(history.edit(), target_id)) recorded->thumb_rel = names.thumb;
  return true;
}

IoResult<bool> restore_copy_version_thumbnails(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                               std::string_view drive_id, std::string_view file_name,
                                               std::string_view source_id, std::string_view target_id) {
  if (source_id == target_id) return false;
  auto history = history::FileHistory::open_for_write(state, drive_id, history::FileKey::of(file_name));
  if (!history.ok()) return std::move(history).take_failure();
  auto copied = restore_copy_version_thumbnails(state, pools, *history, source_id, target_id);
  if (!copied.ok() || !*copied) return copied;
  // The files are already in place here: if the save fails they stay unrecorded, and a repeated
  // call overwrites them.
  if (auto saved = history->commit(pools); !saved.ok()) return std::move(saved).take_failure();
  return true;
}

// A load error of whatever kind becomes none, so the caller cannot tell a missing document from
// one that failed to load.
std::optional<history::LocalHistory> local_history_load_or_none(const AppState& state, std::string_view drive_id,
                                                                std::string_view file_name) {
  auto loaded = history::local_history_load(state.root, drive_id, file_name);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace kelvo::capture
