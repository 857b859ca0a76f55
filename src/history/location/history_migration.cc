/*
 * Switches the history between folders, as one sequence under the locks of all its writers. Both
 * directions refresh the location, clear what an interrupted copy left, copy if asked, and only
 * then change the saved setting. That change is the turning point: a failure or stop before it
 * removes the new copy, while afterwards the record of the copy is dropped and only the old folder
 * is left to clean up. The plan and its digests travel from the copy to that cleanup, which uses
 * them to decide what may be deleted.
 */
#include "history/location/history_migration.h"

#include <cstdio>
#include <vector>

#include "base/io_error.h"
#include "core/history_root.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_lock.h"
#include "history/location/history_folder_config.h"
#include "history/location/history_migration_cleanup.h"
#include "history/location/history_migration_copy.h"
#include "history/location/history_migration_plan.h"
#include "history/location/history_move_partial.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

// Every writer of the history held off, in the program's lock order, under the
// history move lock.
struct HistoryWritersHeld {
  // Members are destroyed in reverse order, so the stripes go first and the move lock last, the
  // opposite of the order in which they are taken. Keep the declaration order in step with
  // hold_history_writers.
  FileLock move;
  IoLock::Guard io;
  std::optional<ProcessFileLock> index;
  std::vector<HistoryFileLock> stripes;
};

// Takes the locks one after another into `held`. An early return destroys `held`, and with it
// whatever had been taken by then, so a caller gets either the full set or nothing.
std::optional<HistoryWritersHeld> hold_history_writers(const fs::path& data_root, IoLock& io_lock) {
  HistoryWritersHeld held;
  auto move = history_move_lock(data_root);
  if (!move.ok()) {
    std::fprintf(stderr, "[history-folder] cannot take the move lock: %s\n", move.error().message.c_str());
    return std::nullopt;
  }
  held.move = std::move(move).value();
  held.io = io_lock.lock();
  if (!held.io) return std::nullopt;
  auto index = history_index_lock(data_root);
  if (!index.ok()) {
    std::fprintf(stderr, "[history-folder] cannot lock the history index: %s\n", index.error().message.c_str());
    return std::nullopt;
  }
  held.index.emplace(std::move(index).value());
  held.stripes = history_lock_every_stripe(data_root);
  // An empty list is how a failure to lock the stripes shows here.
  if (held.stripes.empty()) return std::nullopt;
  return held;
}

Status as_status(const IoStatus& status) {
  if (status.ok()) return {};
  return failure(io_error_code(status.error()));
}

// Plans and copies `source` into `destination`, with progress; the digests of what was
// copied on success. What the copy adds to `destination` is recorded first
// (history_move_partial.h) and, when the copy fails or is stopped, removed again.
Status copy_tree(const fs::path& data_root, const fs::path& source, const fs::path& destination,
                 const Services& services, std::stop_token stop, HistoryCopyPlan& plan,
                 std::vector<CopiedDigest>& digests) {
  HistoryCopyProgress progress(services);
  std::error_code ec;
  // Must be asked before planning, which creates the destination and would make the answer false
  // every time. The status is that of the name itself, so a dangling link counts as already there.
  const bool target_made = !fs::exists(fs::symlink_status(destination, ec));
  if (IoStatus begun = history_move_partial_begin(data_root, destination, target_made); !begun.ok()) {
    return as_status(begun);
  }
  // Planning comes after the begin record because it already creates folders in the destination.
  // Each later step runs only while `copied` is ok, so the first failure is the one answered.
  IoStatus copied = plan_history_copy(source, destination, *services.clock, plan);
  if (copied.ok()) copied = history_move_partial_planned(data_root, source, destination, target_made, plan);
  if (copied.ok()) copied = copy_history_plan(plan, services, progress, stop, digests);
  // The result of the removal is dropped so that the caller sees why the copy failed.
  if (!copied.ok()) (void)history_move_partial_remove(data_root, history_root(data_root));
  return as_status(copied);
}

// A history root is a folder, or a link to one (the setting may name it through a link).
bool is_folder(const fs::path& folder) {
  // With an error code instead of an exception, a missing or unreadable folder simply answers
  // false.
  std::error_code ec;
  return fs::is_directory(fs::status(folder, ec)) && !ec;
}

}  // namespace

Status move_history_folder(const fs::path& data_root, IoLock& io_lock, const Services& services,
                           const HistoryFolderMove& move, std::stop_token stop) {
  // Refused before a lock is taken or a leftover removed, so this request has no effect on disk.
  if (move.delete_existing && !move.migrate) return failure("history_folder_delete_needs_copy");
  auto held = hold_history_writers(data_root, io_lock);
  if (!held) return failure("io_error");
  // Done under the locks and before the root is read, so the root used below cannot rest on an
  // outdated setting.
  history_folder_refresh(data_root, services);
  // Kept by value: after the switch history_root no longer names this folder, but the deletion at
  // the end still needs it.
  const fs::path old_root = history_root(data_root);
  // What a killed move copied goes before anything else is copied.
  (void)history_move_partial_remove(data_root, old_root);
  if (Status target = check_history_folder_target(old_root, move.target); !target.ok()) return target;

  HistoryCopyPlan plan;
  std::vector<CopiedDigest> digests;
  if (move.migrate) {
    // No removal is needed on this path, because copy_tree undoes its own partial copy.
    if (Status copied = copy_tree(data_root, old_root, move.target, services, stop, plan, digests); !copied.ok()) {
      return copied;
    }
  }
  std::error_code ec;
  // An existing folder is no error here. Without migrate, or when the old root is not a folder, no
  // earlier step has created the target.
  fs::create_directories(move.target, ec);
  if (ec) {
    (void)history_move_partial_remove(data_root, old_root);
    return failure(io_error_code(IoError::from_errno(ec.value())));
  }
  // The last look at the stop token. Once the setting is saved, a stop request no longer has an
  // effect.
  if (stop.stop_requested()) {
    (void)history_move_partial_remove(data_root, old_root);
    return failure("history_folder_migration_cancelled");
  }
  // This is the switch. Until it succeeds the old folder stays in force and the copy can still be
  // taken back.
  IoStatus saved = save_history_folder_config(data_root, {"customPath", move.target.string(), move.bookmark});
  if (!saved.ok()) {
    (void)history_move_partial_remove(data_root, old_root);
    return as_status(saved);
  }
  // Must follow the save and not precede it: while the record exists, a later move treats the
  // listed entries as leftovers and removes them, and from now on they are the live history.
  history_move_partial_forget(data_root);
  history_folder_refresh(data_root, services);

  // A failure in here is answered although the new folder is already in force; the switch is not
  // taken back.
  if (move.delete_existing && is_folder(old_root)) {
    auto removed = remove_copied_history(old_root, plan, digests);
    if (!removed.ok()) return failure(io_error_code(removed.error()));
  }
  return {};
}

Status return_history_to_default_folder(const fs::path& data_root, IoLock& io_lock, const Services& services,
                                        bool migrate, bool delete_existing, std::stop_token stop) {
  auto held = hold_history_writers(data_root, io_lock);
  if (!held) return failure("io_error");
  history_folder_refresh(data_root, services);
  (void)history_move_partial_remove(data_root, history_root(data_root));
  const fs::path default_root = default_history_root(data_root);
  // Empty means there is nothing to copy and nothing to delete. The path is held here across the
  // switch, since the cleanup needs it after the setting is gone.
  std::optional<fs::path> source;
  HistoryCopyPlan plan;
  std::vector<CopiedDigest> digests;
  if (migrate) {
    // A relocated root takes precedence; only without one is the saved setting read to see whether
    // it names the cloud location.
    if (history_root_relocated()) {
      source = history_root(data_root);
    } else if (auto config = load_history_folder_config(data_root);
               config && config->storage_kind == "cloudHistoryWebdav") {
      source = cloud_history_webdav_history_root(data_root);
    }
    if (source && is_folder(*source)) {
      // The relation tells where the default folder lies as seen from the source. For the same
      // folder the source is dropped, which turns off both the copy and the later deletion, so the
      // history is not removed from its own place.
      switch (folder_relation(*source, default_root)) {
        case FolderRelation::same: source.reset(); break;
        case FolderRelation::inside:
        case FolderRelation::contains: return failure("history_folder_nested");
        case FolderRelation::distinct: break;
      }
    }
    // Asked again because the source may just have been reset.
    if (source && is_folder(*source)) {
      if (Status copied = copy_tree(data_root, *source, default_root, services, stop, plan, digests);
          !copied.ok()) {
        return copied;
      }
    } else {
      // Constructing the object sends the event with both counts at zero, so a listener hears of a
      // migration that had nothing to copy.
      HistoryCopyProgress nothing_to_copy(services);  // the initial event alone
    }
  }
  if (stop.stop_requested()) {
    (void)history_move_partial_remove(data_root, history_root(data_root));
    return failure("history_folder_migration_cancelled");
  }
  // Clearing the setting is the switch in this direction; the steps before it can still be undone.
  IoStatus cleared = history_folder_clear_config(data_root);
  if (!cleared.ok()) {
    (void)history_move_partial_remove(data_root, history_root(data_root));
    return as_status(cleared);
  }
  // From here the copied entries are the history in force, so the record that would have them
  // removed has to go.
  history_move_partial_forget(data_root);
  history_folder_refresh(data_root, services);
  // The folder left behind loses exactly what was copied and verified.
  if (migrate && delete_existing && source && !plan.items.empty() && is_folder(*source)) {
    // Plan and digests come from the same copy_tree call, so position i in one belongs to position
    // i in the other.
    auto removed = remove_copied_history(*source, plan, digests);
    if (!removed.ok()) return failure(io_error_code(removed.error()));
  }
  return {};
}

}  // namespace kelvo::history
