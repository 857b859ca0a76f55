/*
 * Both wipes run under the I/O lock and differ in what they remove: the reset deletes files in the
 * data root and recreates two of them, while the developer wipe leaves its work to the archive
 * module. The reset takes its holds from the outside in: watcher pause, I/O lock, index lock, then
 * stripes.
 */
#include "history_commands/maintenance/maintenance_commands.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "activity/activity_log.h"
#include "archive/archive_database.h"
#include "core/diagnostic_log.h"
#include "core/command_frame.h"
#include "core/history_root.h"
#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/file_lock_stripes.h"
#include "history/index/history_index_lock.h"
#include "watch/watcher_pause.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

// A file whose metadata can be read (a link counts as itself); failures ignored.
void remove_file_if_present(const fs::path& path) {
  std::error_code ec;
  // `ec` is tested after the call that sets it, because || evaluates its left side first.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return;
  fs::remove(path, ec);
}

// A folder with everything in it, only when the path is a directory; failures ignored.
void remove_folder_if_present(const fs::path& path) {
  std::error_code ec;
  // is_directory follows links, so a link to a folder passes; remove_all then deletes the link
  // itself and leaves the folder it points to.
  if (!fs::is_directory(path, ec)) return;
  fs::remove_all(path, ec);
}

// The history index and the documents beside it, under the index lock and every
// stripe (a writer holding one finishes first; none starts meanwhile).
void remove_history_store(const fs::path& data_root, const fs::path& history) {
  auto index_lock = history::history_index_lock(data_root);
  if (!index_lock.ok()) {
    std::fprintf(stderr, "[reset-all] cannot lock the history index: %s\n", index_lock.error().message.c_str());
  }
  // The stripes come after the index lock, and both are locals, so they are released only once the
  // last deletion is done.
  std::vector<history::HistoryFileLock> stripes = history::history_lock_every_stripe(data_root);
  remove_file_if_present(history / "history_index.json");
  remove_folder_if_present(history / "local");
  remove_folder_if_present(history / "tmp");
}

}  // namespace

Status reset_all(std::shared_ptr<AppHandle>, AppState& state) {
  // Declared before the frame so that it is destroyed after it: the watchers resume only once the
  // I/O lock is free. It stays empty where no pause is registered.
  std::optional<watch::WatcherPause::Hold> paused;
  if (watch::WatcherPause* pause = watch::find_watcher_pause(*state.services)) paused.emplace(pause->hold());

  auto frame = CommandFrame::enter(state, {ensure_drives_file});
  if (!frame.ok()) return std::move(frame).take_failure();
  // Loaded only to prove that the registry can be read; the drives themselves are dropped.
  if (auto drives = load_drives(state.root); !drives.ok()) return failure(io_error_code(drives.error()));

  const fs::path history = history_root(state.root);
  remove_file_if_present(state.root / kDrivesFileRel);
  remove_file_if_present(state.root / kActivityLogRel);
  remove_history_store(state.root, history);

  // The history index is not recreated here; commands that run history_index_ensure write a
  // missing one.
  if (IoStatus made = ensure_drives_file(state.root); !made.ok()) return failure(io_error_code(made.error()));
  if (IoStatus made = activity_log_ensure(state.root); !made.ok()) return failure(io_error_code(made.error()));
  // Reached only when both files have been ensured; each earlier return leaves the frame
  // unfinished.
  frame->finish();
  return {};
}

Status timeline_archive_wipe_dev(AppState& state, std::optional<bool> full) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  IoStatus wiped = full.value_or(false) ? archive::timeline_archive_wipe_full(state) : archive::timeline_archive_wipe_db(state);
  if (wiped.ok()) return {};
  // The caller receives only a code, so the full message is kept in the log for every failure.
  diagnostic_log(state, "[timeline_archive_wipe_dev] " + wiped.error().message);
  return failure(io_error_code(wiped.error()));
}

Status reset_file_provider(std::shared_ptr<AppHandle>, AppState&) { return failure("macos_only"); }

}  // namespace kelvo::history_commands
