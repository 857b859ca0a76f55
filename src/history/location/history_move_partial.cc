/*
 * Keeps the record of a history move on disk and undoes what a stopped move added. The record is
 * written first with the target alone, then again with the planned destinations, and is deleted
 * once it has served. Removal works from that record only, and checks its paths again against the
 * folders as they are now, because the disk may have changed since. The functions that write,
 * remove or forget the record take no lock themselves, so the caller holds the one from
 * history_move_lock; the check at start tries for the same lock on its own.
 */
#include "history/location/history_move_partial.h"

#include <cerrno>
#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "base/move_aside.h"
#include "core/data_locks.h"
#include "core/history_root.h"
#include "core/json_file.h"
#include "history/location/history_folder_config.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

// The argument order matters: the relation says how `entry` lies to `folder`, so a folder around
// `folder` gives contains and is refused.
bool lies_in_or_is(const fs::path& folder, const fs::path& entry) {
  const FolderRelation relation = folder_relation(folder, entry);
  return relation == FolderRelation::same || relation == FolderRelation::inside;
}

// Whether `entry` (a file or folder the record names) may be removed: by its real
// folder inside the real target, and apart from the history in force.
bool removable(const fs::path& real_target, const fs::path& live_root, const fs::path& entry, bool is_folder) {
  std::error_code ec;
  // For a file only the parent is resolved. Resolving the file itself would follow a final link
  // and judge the place it points to, while unlink acts on the link.
  const fs::path folder = fs::canonical(is_folder ? entry : entry.parent_path(), ec);
  if (ec) return false;
  if (!lies_in_or_is(real_target, folder)) return false;
  // The target itself is not removed as one of the added folders; only the `target_made` step may
  // do that.
  if (is_folder && folder_relation(real_target, folder) == FolderRelation::same) return false;
  // Anything but distinct refuses, so a folder around the live history is kept as well as one in
  // it.
  return folder_relation(live_root, folder) == FolderRelation::distinct;
}

}  // namespace

IoResult<FileLock> history_move_lock(const fs::path& data_root) {
  return FileLock::acquire(data_lock_file(data_root, "history-move"));
}

IoStatus history_move_partial_begin(const fs::path& data_root, const fs::path& target, bool target_made) {
  // With both lists empty, a removal working from this record can at most rmdir a target the move
  // made.
  return write_json_atomic(data_root, kHistoryMovePartialRel, HistoryMovePartial{target.string(), target_made, {}, {}});
}

IoStatus history_move_partial_planned(const fs::path& data_root, const fs::path& source, const fs::path& target,
                                      bool target_made, const HistoryCopyPlan& plan) {
  HistoryMovePartial partial{target.string(), target_made, {}, {}};
  for (const HistoryCopyItem& item : plan.items) {
    struct stat st {};
    // lstat makes a dangling link count as present. Any failure other than ENOENT leaves the file
    // off the list, so what can't be told to be new is not removed later.
    if (::lstat(item.destination.c_str(), &st) != 0 && errno == ENOENT) {
      partial.added_files.push_back(item.destination.string());
    }
  }
  for (const fs::path& folder : plan.source_folders) {
    const fs::path rel = folder.lexically_relative(source);
    // The walk's own root gives "." and is the target, which `target_made` covers. With source
    // /a/h and target /b, the folder /a/h/x/y gives x/y and is recorded as /b/x/y.
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    partial.added_folders.push_back((target / rel).string());
  }
  return write_json_atomic(data_root, kHistoryMovePartialRel, partial);
}

void history_move_partial_forget(const fs::path& data_root) {
  std::error_code ec;
  fs::remove(data_root / kHistoryMovePartialRel, ec);
}

PartialCopyRemoved history_move_partial_remove(const fs::path& data_root, const fs::path& live_root) {
  PartialCopyRemoved removed;
  auto record = read_json_capped<HistoryMovePartial>(data_root, kHistoryMovePartialRel);
  if (!record.ok()) {
    if (record.error().kind == IoErrorKind::not_found) return removed;
    removed.found = true;
    auto moved = move_aside(data_root / kHistoryMovePartialRel, "corrupt");
    std::fprintf(stderr, "[history-folder] the record of a stopped move does not read; %s, nothing removed\n",
                 moved.ok() ? ("moved to " + moved->filename().string()).c_str() : "could not be moved aside");
    return removed;
  }
  removed.found = true;
  const fs::path target(record->target);
  // Set by the canonical call below and tested only after the saved root is worked out, so nothing
  // in between may reuse it. It is set when the target no longer exists.
  std::error_code ec;
  const fs::path real_target = fs::canonical(target, ec);
  // A target in force, or the one the saved setting names (or one in or around
  // either), took the move: nothing of it is a leftover.
  const auto config = load_history_folder_config(data_root);
  fs::path saved = default_history_root(data_root);
  if (config && config->storage_kind == "cloudHistoryWebdav") {
    // When the cloud root can't be told, live_root stands in, and the check on `saved` then
    // repeats the one already made on live_root.
    saved = cloud_history_webdav_history_root(data_root).value_or(live_root);
  } else if (config && !config->path.empty()) {
    saved = fs::path(config->path);
  }
  // The target is compared both as written and resolved. A relative target is refused because it
  // would depend on the working directory.
  if (ec || !target.is_absolute() || folder_relation(live_root, target) != FolderRelation::distinct ||
      folder_relation(live_root, real_target) != FolderRelation::distinct ||
      folder_relation(saved, target) != FolderRelation::distinct) {
    history_move_partial_forget(data_root);
    return removed;
  }
  for (const std::string& name : record->added_files) {
    const fs::path file(name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;  // never copied
    // A name that now holds a folder or a special file is not what the copy wrote, so it is
    // counted as kept.
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || !lies_in_or_is(target, file.parent_path()) ||
        !removable(real_target, live_root, file, false)) {
      ++removed.kept;
      continue;
    }
    // A file that vanished between lstat and unlink counts neither as removed nor as kept.
    if (::unlink(file.c_str()) == 0) ++removed.files;
    else if (errno != ENOENT) ++removed.kept;
  }
  // The list has parents first, so it is read backwards: x/y goes before x, which rmdir could not
  // remove while x/y is in it.
  for (auto it = record->added_folders.rbegin(); it != record->added_folders.rend(); ++it) {
    const fs::path folder(*it);
    if (!lies_in_or_is(target, folder) || !removable(real_target, live_root, folder, true)) continue;
    ::rmdir(folder.c_str());  // stays while it holds anything
  }
  // The resolved path is used because rmdir fails on a link. A target that still holds anything
  // stays.
  if (record->target_made) ::rmdir(real_target.c_str());
  // Forgotten last: if the process dies during the removal, the record is still there and the next
  // run skips the files already gone.
  history_move_partial_forget(data_root);
  return removed;
}

void history_move_partial_finish_at_start(const fs::path& data_root) {
  std::error_code ec;
  // Looked at before the lock, so a start without a record does not touch the lock file.
  if (!fs::exists(fs::symlink_status(data_root / kHistoryMovePartialRel, ec))) return;
  auto lock = FileLock::try_acquire(data_lock_file(data_root, "history-move"));
  if (!lock.ok() || !*lock) return;  // a move runs: its record is its own
  // Asked once the lock is held, so no move can change the root in force between this and the
  // removal.
  const fs::path live = history_root(data_root);
  const PartialCopyRemoved removed = history_move_partial_remove(data_root, live);
  if (removed.found) {
    std::fprintf(stderr,
                 "[history-folder] a stopped move of the history left a partial copy: %llu files removed, %llu kept\n",
                 static_cast<unsigned long long>(removed.files), static_cast<unsigned long long>(removed.kept));
  }
}

}  // namespace kelvo::history
