/*
 * Refills the archive database from the history documents on disk. One transaction empties the
 * tables and sets two marks, incomplete and interrupted; a second walks the history folders,
 * indexes the documents it can read, then lifts the interrupted mark and, if the budget was not
 * reached, the incomplete one. RebuildWalk carries the budget and the counts through the walk, and
 * its counts are the result handed back. The public rebuild deletes the catalogue files before it
 * takes the archive lock; the last step for a stopped rebuild is to find the interrupted mark and
 * run that same path again.
 */
#include "archive/catalog_rebuild.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/catalog_lock.h"
#include "archive/sqlite_statement.h"
#include "base/json.h"
#include "base/sub_folders.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/internal_paths.h"
#include "history/documents/near_duplicate_versions.h"
#include "history/index/archive_catalog_file.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::archive {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a symbolic link to a folder is not taken for one and the walk
// does not start from it.
bool rebuild_is_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool rebuild_is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class RebuildWalk {
 public:
  RebuildWalk(const AppState& state, ArchiveConnection& conn, ArchiveRebuildBudget budget, bool after_damage)
      : state_(state),
        conn_(conn),
        budget_(budget),
        after_damage_(after_damage),
        start_(state.services->clock->steady_now()) {}

  // Walks every history folder; the first insert failure.
  IoStatus run() {
    for (const auto& root : history::history_local_roots_with_recovery(state_.root)) {
      if (!rebuild_is_folder(root)) continue;
      auto drives = list_sub_folders(root);
      if (!drives.ok()) {
        // A folder that cannot be listed is counted and passed over, so one unreadable folder does
        // not cost the rest of the rebuild.
        ++result_.folders_skipped;
        continue;
      }
      for (const auto& drive : *drives) {
        // Running out of budget ends the walk as a success: the rows written so far are committed,
        // and result_.partial tells the caller that the archive is not whole.
        if (over_budget()) return {};
        auto files = list_sub_folders(drive);
        if (!files.ok()) {
          ++result_.folders_skipped;
          continue;
        }
        for (const auto& file : *files) {
          if (over_budget()) return {};
          if (auto indexed = index_document(file / "history.json"); !indexed.ok()) return indexed;
        }
      }
    }
    return {};
  }

  const ArchiveRebuildResult& result() const { return result_; }

  // Sends the progress event (see the header).
  void report(bool done) const {
    nlohmann::json payload = {{"filesScanned", result_.files_scanned},
                              {"versionsIndexed", result_.versions_indexed},
                              {"done", done},
                              {"afterDamage", after_damage_}};
    state_.services->emit(kArchiveRebuildProgressEvent, payload.dump());
  }

 private:
  // Once true it stays true, which stops the outer loops as well. It is asked before a drive or a
  // document, not after: with max_files 100, the hundredth document is indexed and the next
  // question sets partial, while a walk that ends on that document without another question counts
  // as complete.
  bool over_budget() {
    if (result_.partial) return true;
    if (result_.files_scanned >= budget_.max_files || state_.services->clock->steady_now() - start_ > budget_.time) {
      result_.partial = true;
    }
    return result_.partial;
  }

  IoStatus index_document(const fs::path& path) {
    if (!rebuild_is_plain_file(path)) return {};
    // Counted before the read, so a document that turns out unreadable or internal still uses up
    // budget; a folder without a plain history.json does not.
    ++result_.files_scanned;
    if (result_.files_scanned % kArchiveRebuildProgressEvery == 0) report(false);
    auto doc = history::local_history_read_abs(path);
    if (!doc.ok() || history::is_internal_history_path(doc->file_name)) return {};
    const ArchiveFileInfo file = archive_file_info(state_, doc->drive_id, doc->file_name);
    // The versions the timeline lists, as every sync writes them (and, as a sync, by one
    // statement per table: the walk's transaction fails as a whole).
    const history::TimelineListing listing = history::timeline_listing(doc->versions, doc->drive_id);
    detail::VersionRowsBatch rows(conn_);
    for (size_t i = 0; i < listing.newest_first.size(); ++i) {
      if (!listing.listed[i]) continue;
      // listed runs parallel to newest_first, not to doc->versions. If newest_first begins with 2,
      // listed[0] speaks for doc->versions[2], so the position i must go through newest_first to
      // reach the version.
      const history::LocalHistoryVersion& version = doc->versions[listing.newest_first[i]];
      if (auto written = rows.stage(file, version); !written.ok()) return written;
      ++result_.versions_indexed;
      if (archive_version_annotated(version.pinned, version.note, archive_tags_json(version.tags))) {
        ++result_.annotated_count;
      }
    }
    // Staged rows are written here, once per document; without this call the versions counted
    // above would not reach the tables.
    if (auto applied = rows.apply(); !applied.ok()) return applied;
    // A file met in two folders (the history and a parked copy, two path forms) has
    // rows from both: which document a read would take is not known here, so its
    // reads go to the documents.
    if (!met_.emplace(doc->drive_id, doc->file_name).second) {
      // The pair stays in met_, so a third copy of the file also ends here and cannot write the
      // facts back.
      return timeline_archive_forget_file_facts(conn_, doc->drive_id, doc->file_name);
    }
    return timeline_archive_write_file_facts(conn_, *doc);
  }

  // The state and the connection are held by reference and must outlive the walk.
  const AppState& state_;
  ArchiveConnection& conn_;
  ArchiveRebuildBudget budget_;
  bool after_damage_ = false;
  std::chrono::steady_clock::time_point start_;
  ArchiveRebuildResult result_;
  std::set<std::pair<std::string, std::string>> met_;  // drive id and file name of each document indexed
};

}  // namespace

void archive_catalog_delete_file(const AppState& state) {
  auto lock = archive_catalog_lock(state.root);  // released before the archive lock
  (void)history::remove_archive_catalog_file(state.root, history::kArchiveActivityCatalogRel);
  // The catalogue can be one whole file or a folder of parts, so both forms are removed; an error
  // in either removal is not reported.
  auto parts = resolve_data_path(state.root, history::kArchiveActivityCatalogPartsRel);
  if (!parts.ok()) return;
  std::error_code ignored;
  std::filesystem::remove_all(*parts, ignored);
}

namespace {

// The row's presence is the mark, not its value: setting it twice leaves one row, and clearing an
// absent one succeeds.
IoStatus write_meta_row(ArchiveConnection& conn, std::string_view key, bool present) {
  auto stmt = SqliteStatement::prepare(conn.handle(), present ? "INSERT OR REPLACE INTO timeline_meta(key, value) VALUES(?1, '1')"
                                                              : "DELETE FROM timeline_meta WHERE key = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, key);
  return stmt->run();
}

}  // namespace

IoStatus timeline_archive_empty_marked_incomplete(ArchiveConnection& conn) {
  // The tables to empty: every table but SQLite's own and the full-text indexes' shadow
  // tables, which their virtual tables empty themselves.
  std::vector<std::string> tables;
  {
    // The names are read to the end inside this block, so the statement is gone before the tables
    // it listed are emptied.
    auto stmt = SqliteStatement::prepare(conn.handle(), "SELECT name, sql FROM sqlite_master WHERE type = 'table'");
    if (!stmt.ok()) return std::move(stmt).take_failure();
    std::vector<std::string> virtual_tables;
    std::vector<std::string> all;
    for (;;) {
      auto row = stmt->step();
      if (!row.ok()) return std::move(row).take_failure();
      if (!*row) break;
      const std::string name = stmt->column_text(0);
      const std::string sql = stmt->column_text(1);
      if (name.starts_with("sqlite_")) continue;
      // SQLite keeps the opening keywords of the stored statement in upper case, so a plain prefix
      // test finds the virtual tables.
      if (sql.starts_with("CREATE VIRTUAL TABLE")) virtual_tables.push_back(name);
      all.push_back(name);
    }
    // A second pass, because a shadow table can be told only once all virtual tables are known,
    // whatever order the rows came in.
    for (const std::string& name : all) {
      bool shadow = false;
      // With a virtual table "notes", "notes_data" counts as its shadow and "notesdata" does not.
      // An ordinary table must not be given a name of the first form, or it would keep its rows.
      for (const std::string& v : virtual_tables) shadow = shadow || (name != v && name.starts_with(v + "_"));
      if (!shadow) tables.push_back(name);
    }
  }
  return in_archive_transaction(conn, [&]() -> IoStatus {
    for (const std::string& table : tables) {
      const std::string sql = "DELETE FROM \"" + table + "\"";
      if (auto emptied = sqlite_exec(conn.handle(), sql.c_str()); !emptied.ok()) return emptied;
    }
    // Set after the loop, which empties timeline_meta too: a row written earlier in the
    // transaction would be deleted with the rest.
    if (auto marked = write_meta_row(conn, kArchiveRebuildInterruptedMetaKey, true); !marked.ok()) return marked;
    return timeline_archive_mark_incomplete(conn);
  });
}

// The caller holds the archive lock throughout. If the walk fails, its transaction is undone as a
// whole, and the marks committed by the first one stay.
IoResult<ArchiveRebuildResult> archive_catalog_rebuild_locked(const AppState& state, ArchiveRebuildBudget budget,
                                                              bool after_damage) {
  // The archive is emptied and marked incomplete in one transaction, so that a rebuild
  // stopped at any moment (a kill, a crash) leaves an archive that says it is not whole,
  // which the next start rebuilds; the mark goes in the walk's own transaction.
  auto conn = timeline_archive_connection(state.root);
  if (!conn.ok()) return std::move(conn).take_failure();
  if (auto emptied = timeline_archive_empty_marked_incomplete(*conn); !emptied.ok()) {
    // An archive that cannot be emptied in place is made afresh, marked at once.
    std::fprintf(stderr, "timeline_archive could not be emptied (%s); made afresh\n", emptied.error().message.c_str());
    { ArchiveConnection closing = std::move(*conn); }
    // The old connection was moved into a block of its own and ended there, so the reset does not
    // run while this function still has the database open.
    if (auto reset = timeline_archive_reset(state.root); !reset.ok()) return std::move(reset).take_failure();
    conn = timeline_archive_connection(state.root);
    if (!conn.ok()) return std::move(conn).take_failure();
    if (auto marked = timeline_archive_mark_incomplete(*conn); !marked.ok()) return std::move(marked).take_failure();
    if (auto marked = write_meta_row(*conn, kArchiveRebuildInterruptedMetaKey, true); !marked.ok())
      return std::move(marked).take_failure();
  }
  // Made only now: the walk refers to the connection, which the branch above may have replaced,
  // and its time budget starts here, so emptying the archive is not charged to it.
  RebuildWalk walk(state, *conn, budget, after_damage);
  auto walked = in_archive_transaction(*conn, [&]() -> IoStatus {
    if (auto ran = walk.run(); !ran.ok()) return ran;
    // Lifted for a partial walk as well, since stopping at the budget is an ordinary end. The
    // incomplete mark then stays, as the return below skips clearing it.
    if (auto ended = write_meta_row(*conn, kArchiveRebuildInterruptedMetaKey, false); !ended.ok()) return ended;
    if (walk.result().partial) return {};
    return timeline_archive_clear_incomplete(*conn);
  });
  // Sent after the transaction has ended, and before its outcome is looked at, so a failed walk
  // also sends its last event.
  walk.report(true);
  if (!walked.ok()) return std::move(walked).take_failure();
  return walk.result();
}

IoResult<bool> archive_rebuild_was_interrupted(const AppState& state) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::move(session).take_failure();
  auto stmt = SqliteStatement::prepare(session->conn.handle(), "SELECT 1 FROM timeline_meta WHERE key = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, kArchiveRebuildInterruptedMetaKey);
  // A row found gives true and none gives false; its value is not read.
  return stmt->step();
}

void archive_rebuild_finish_interrupted(const AppState& state) {
  auto interrupted = archive_rebuild_was_interrupted(state);
  // A check that fails is treated like an absent mark: nothing is rebuilt and nothing is printed.
  if (!interrupted.ok() || !*interrupted) return;
  std::fprintf(stderr, "timeline_archive: a rebuild was stopped before it ended; rebuilding\n");
  // If the walk fails, the interrupted row is still there, so a later call tries again.
  auto rebuilt = archive_catalog_rebuild(state);
  if (!rebuilt.ok()) std::fprintf(stderr, "timeline_archive rebuild failed: %s\n", rebuilt.error().message.c_str());
}

IoResult<ArchiveRebuildResult> archive_catalog_rebuild(const AppState& state, ArchiveRebuildBudget budget) {
  // Done before the archive lock is taken, because the deletion takes the catalogue lock; in the
  // other order both would be held at once.
  archive_catalog_delete_file(state);
  auto guard = timeline_archive_lock(state);
  if (!guard.ok()) return std::move(guard).take_failure();
  return archive_catalog_rebuild_locked(state, budget, false);
}

}  // namespace kelvo::archive
