/*
 * Swaps a damaged archive file for a new one while other operations may be attempting the same,
 * and keeps the row that says the archive is incomplete. The file's identity is compared before
 * and after the archive lock is taken, so whoever comes second leaves the new file alone. The
 * identity left by the last rebuild is kept in the lock object, and is read and written here while
 * that lock is held.
 */
#include "archive/archive_repair.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "activity/activity_log.h"
#include "archive/catalog_rebuild.h"
#include "base/json.h"
#include "history/versions/timeline_events.h"

namespace kelvo::archive {
namespace {

// Uses lstat, so a symbolic link is identified as itself and not as its target. Any failure of the
// call, not just a missing file, gives no identity.
std::optional<ArchiveFileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return ArchiveFileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::pair<uint64_t, uint64_t>> as_pair(const std::optional<ArchiveFileIdentity>& identity) {
  if (!identity) return std::nullopt;
  return std::pair<uint64_t, uint64_t>(identity->device, identity->inode);
}

// An empty archive in place of the one set aside, marked as not holding every version.
void replace_with_empty_incomplete(const AppState& state) {
  auto conn = timeline_archive_connection(state.root);
  if (!conn.ok()) return;
  (void)timeline_archive_mark_incomplete(*conn);
}

}  // namespace

std::optional<ArchiveFileIdentity> timeline_archive_file_identity(const AppState& state) {
  auto path = timeline_archive_path(state.root);
  if (!path.ok()) return std::nullopt;
  return identity_at(*path);
}

bool timeline_archive_repair_damage(const AppState& state, const std::optional<ArchiveFileIdentity>& seen,
                                    const IoError& damage) {
  auto path = timeline_archive_path(state.root);
  if (!path.ok()) return false;
  // Another operation set the damaged file aside already: only the run again is left.
  if (identity_at(*path) != seen || !seen) return true;
  archive_catalog_delete_file(state);
  auto guard = timeline_archive_lock(state);
  if (!guard.ok()) return false;
  // Checked again under the lock: another repair may have finished during the wait, and moving the
  // file now would set aside its new archive.
  if (identity_at(*path) != seen) return true;

  ArchiveLock& lock = timeline_archive_lock_of(state);
  // If the last rebuild left device 1, inode 57, damage met in that same file counts as repeated;
  // damage in inode 60 still gets a full rebuild.
  const bool damaged_again = lock.rebuilt_after_damage && lock.rebuilt_after_damage == as_pair(seen);
  std::fprintf(stderr, "timeline_archive damaged (%s); setting it aside%s\n", damage.message.c_str(),
               damaged_again ? " without a second rebuild" : " and rebuilding it");
  std::filesystem::path kept;
  // Returning false on failure makes with_archive_repair hand back the first error instead of
  // running the operation again.
  if (auto moved = timeline_archive_move_aside_files(*path, &kept); !moved.ok()) {
    std::fprintf(stderr, "timeline_archive could not be set aside: %s\n", moved.error().message.c_str());
    return false;
  }

  // Starts with the values of a repair without a rebuild; a successful rebuild overwrites them
  // below.
  nlohmann::json meta = {{"filesScanned", 0},
                         {"versionsIndexed", 0},
                         {"rebuilt", false},
                         {"partial", true},
                         {"keptAs", kept.filename().string()},
                         {"error", damage.message}};
  if (damaged_again) {
    replace_with_empty_incomplete(state);
  } else {
    auto rebuilt = archive_catalog_rebuild_locked(state, ArchiveRebuildBudget{}, true);
    if (rebuilt.ok()) {
      meta["filesScanned"] = rebuilt->files_scanned;
      meta["versionsIndexed"] = rebuilt->versions_indexed;
      meta["rebuilt"] = true;
      meta["partial"] = rebuilt->partial;
    } else {
      std::fprintf(stderr, "timeline_archive rebuild after damage failed: %s\n", rebuilt.error().message.c_str());
      replace_with_empty_incomplete(state);
    }
    // Read after the work, so it names the new file. A failed rebuild is recorded too, so damage
    // in its empty replacement does not start another one.
    lock.rebuilt_after_damage = as_pair(identity_at(*path));
  }
  guard->release();

  activity_log_append_best_effort(state.root, kArchiveRebuiltAfterDamageActivity, std::move(meta));
  if (state.services) history::emit_history_timeline_changed(*state.services);
  return true;
}

IoStatus timeline_archive_mark_incomplete(ArchiveConnection& conn) {
  // The row's presence is the whole signal: the reader looks for the key and ignores the stored
  // '1'.
  auto stmt = SqliteStatement::prepare(conn.handle(), "INSERT OR REPLACE INTO timeline_meta(key, value) VALUES(?1, '1')");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kArchiveIncompleteMetaKey);
  return stmt->run();
}

IoStatus timeline_archive_clear_incomplete(ArchiveConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn.handle(), "DELETE FROM timeline_meta WHERE key = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kArchiveIncompleteMetaKey);
  return stmt->run();
}

IoResult<bool> timeline_archive_is_incomplete(const AppState& state) {
  // The session is opened inside the lambda so that it ends before a repair takes the locks, and a
  // second run opens the new file.
  return with_archive_repair(state, [&]() -> IoResult<bool> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return timeline_archive_read_incomplete(session->conn);
  });
}

IoResult<bool> timeline_archive_read_incomplete(ArchiveConnection& conn) {
  auto stmt = SqliteStatement::prepare(conn.handle(), "SELECT 1 FROM timeline_meta WHERE key = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kArchiveIncompleteMetaKey);
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  // The step's result already says whether a row was found, so no column is read.
  return *row;
}

}  // namespace kelvo::archive
