// The writers of the timeline archive: they keep its rows in step with the history
// documents. A version's upsert writes the file row, the version row, its full-text row
// and, for a version new to the archive, its four roll-ups; a known version whose time
// or annotated state changed moves its roll-up counts. The narrower writers change one
// version's pin, note and tags, its milestone or its storage pool; removing a file takes
// all its versions out.
//
// Functions that take the AppState lock the archive and open a connection themselves
// and run in one transaction (archive/archive_transaction.h). Functions that take a
// connection never lock: their caller holds the archive lock (and, for bulk work, one
// transaction around many calls); each is all-or-nothing by itself (a savepoint).
// A writer's failure never undoes the history change it follows; callers drop or log it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_records.h"
#include "base/io_error.h"
#include "core/app_state.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

// The one annotation rule of the roll-ups, on insert, move and delete alike: pinned, a
// note that is not blank, or a tags JSON that, trimmed, is neither empty nor "[]".
bool archive_version_annotated(bool pinned, std::string_view note, std::string_view tags_json);
// The tags as a compact JSON array of strings, in their order ("[]" for none).
std::string archive_tags_json(const std::vector<std::string>& tags);
// "local_and_cloud" (a non-blank cloud version id and a non-blank snapshot path),
// "cloud_only" (the cloud id alone), else "local_blob".
std::string archive_materialization(const history::LocalHistoryVersion& version);
// The tags JSON read back as an array of strings, joined by single spaces; "" when it
// does not read as one (trailing white space allowed).
std::string archive_fts_tags_text(std::string_view tags_json);
// The searched summary text: the trimmed summary, the trimmed change summary and the
// adapter-hint label lines of the semantic operations, each when not blank, joined by
// single spaces.
std::string archive_fts_summary_text(const history::LocalHistoryVersion& version);

// The file-level values a version's rows are written with: the document's keys, the
// registered drive's trimmed name (none when blank, unknown or the registry cannot be
// read) and the file's stable id (none when it has none).
struct ArchiveFileInfo {
  std::string drive_id;
  std::string file_name;
  std::optional<std::string> stable_file_id;
  std::optional<std::string> drive_name;
};
// Looks both up once for a document's keys (never fails).
ArchiveFileInfo archive_file_info(const AppState& state, std::string_view drive_id, std::string_view file_name);
// The same for the many files of one sync (a batch of captures): the stable ids' table
// read at the first file, each drive's name looked up at its first file, all kept for
// the rest (a sync writes its rows as of one moment).
class ArchiveFileInfos {
 public:
  explicit ArchiveFileInfos(const AppState& state) : state_(state) {}
  ArchiveFileInfo of(std::string_view drive_id, std::string_view file_name);

 private:
  const AppState& state_;
  std::optional<std::map<std::string, std::string>> stable_ids_;
  std::map<std::string, std::optional<std::string>, std::less<>> drive_names_;
};

// Upserts one version under the archive lock, in one transaction. `doc` is the file's
// history document found before (resolve_archive_file_history_path), or one holding
// only the drive id and file name when none was found; only its driveId and fileName
// are used. The lock's, the connection's or the first failed statement's error; on a
// failure nothing of this version's rows is changed.
IoStatus timeline_archive_upsert_version(const AppState& state, const history::LocalHistory& doc,
                                         const history::LocalHistoryVersion& version);

// Writes one version's rows on `conn` (file row, version row, full-text row; the
// roll-ups: +1 for a new version, moved for a known one whose time or annotated state
// changed). All or nothing. The caller holds the archive lock.
IoStatus timeline_archive_insert_version(ArchiveConnection& conn, const ArchiveFileInfo& file,
                                         const history::LocalHistoryVersion& version);
// How many version rows this thread has written through timeline_archive_insert_version
// so far (each call counts once, whether or not the row changed): read before and
// after an operation, the difference is the rows it wrote.
uint64_t timeline_archive_version_rows_written_on_this_thread();
// The same, looking up the file-level values of `doc` first (archive_file_info).
IoStatus timeline_archive_insert_version(ArchiveConnection& conn, const AppState& state,
                                         const history::LocalHistory& doc,
                                         const history::LocalHistoryVersion& version);

// Replaces the version's full-text row (delete, then insert): drive id and file name as
// given, the note, the tags text of `tags_json`, the reason, the summary text and the
// cloud version id ("" when absent). A version's full-text row has the rowid of its
// version row (timeline_versions_fts.rowid = timeline_versions.rowid, which an upsert
// keeps), so it is found without scanning; queries may join on it. The version row
// must exist ("version_not_found", kind not_found, otherwise).
IoStatus timeline_archive_write_fts(ArchiveConnection& conn, std::string_view drive_id, std::string_view file_name,
                                    const history::LocalHistoryVersion& version, std::string_view tags_json);

// The version's row with its file's keys: first under this drive id and file name, and
// when that finds none (or fails), by the version id alone. None when no row has the
// id; the error of the id-alone read otherwise (a NULL or mistyped column included).
IoResult<std::optional<ArchiveMetaRow>> timeline_archive_read_meta_row(ArchiveConnection& conn,
                                                                       std::string_view version_id,
                                                                       std::string_view drive_id,
                                                                       std::string_view file_name);

// A pin, note or tags change; an absent member keeps the stored value.
struct ArchiveMetaChange {
  std::optional<bool> pinned;
  std::optional<std::string> note;               // trimmed; an empty note clears a non-blank summary
  std::optional<std::vector<std::string>> tags;  // each trimmed, blank ones dropped
};
// Changes a version that may exist only in the archive and returns it rebuilt from its
// row (id, reason and label, paths, cloud id, source, branch, milestone, pool, risk
// detail, the new note, pin, tags and summary; time and size floored at 0). None when
// the archive has no such version. The full-text row is rewritten; a changed annotated
// state moves the roll-up counts. One transaction.
IoResult<std::optional<history::LocalHistoryVersion>> timeline_archive_update_version_meta(
    const AppState& state, std::string_view drive_id, std::string_view file_name, std::string_view version_id,
    const ArchiveMetaChange& change);

// Sets (a non-blank title, trimmed) or clears (none or blank) the version's milestone,
// for the version of this drive id and file name only. Whether a row changed.
IoResult<bool> timeline_archive_set_milestone(const AppState& state, std::string_view drive_id,
                                              std::string_view file_name, std::string_view version_id,
                                              const std::optional<std::string>& title);

// Sets the version's storage pool (none: the primary history root). Succeeds whether or
// not a row matched; the materialization is not recomputed.
IoStatus timeline_archive_set_storage_pool(const AppState& state, std::string_view version_id,
                                           const std::optional<std::string>& pool_id);

// Deletes one version: its roll-ups (-1, by its stored time floored at 0 and the
// annotation rule on its stored pin, note and tags), its full-text row and its row.
// False, changing nothing, when no row has the id or it cannot be read. All or nothing.
IoResult<bool> timeline_archive_delete_version(ArchiveConnection& conn, std::string_view version_id);

// The file's file_id, none when the archive has no row for the drive id and file name.
IoResult<std::optional<int64_t>> timeline_archive_file_id(ArchiveConnection& conn, std::string_view drive_id,
                                                          std::string_view file_name);
// The version ids of a file, in no particular order.
IoResult<std::vector<std::string>> timeline_archive_file_version_ids(ArchiveConnection& conn, int64_t file_id);
// Deletes the file row when no version refers to it.
IoStatus timeline_archive_drop_file_if_empty(ArchiveConnection& conn, int64_t file_id);

// Removes a file and all its versions from the archive, in one transaction: the number
// of version rows removed (0 for a file the archive does not hold), or the first error,
// after which nothing is removed.
IoResult<uint32_t> timeline_archive_remove_file(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name);

namespace detail {
// timeline_archive_write_fts without a savepoint of its own, for a writer whose own
// savepoint or transaction covers it and which fails as a whole when it fails.
IoStatus write_fts_unguarded(ArchiveConnection& conn, std::string_view drive_id, std::string_view file_name,
                             const history::LocalHistoryVersion& version, std::string_view tags_json);
// timeline_archive_insert_version without its savepoint, for a writer inside a
// transaction that fails and rolls back as a whole when one version's rows fail. Every
// savepoint, and every statement that writes a row the full-text triggers follow, makes
// the full-text tables write out what they hold: a writer of many versions stages them
// in a VersionRowsBatch instead. With `file_id_out`, the id of the file's row goes there.
IoStatus insert_version_unguarded(ArchiveConnection& conn, const ArchiveFileInfo& file,
                                  const history::LocalHistoryVersion& version, int64_t* file_id_out = nullptr);

// The version rows of a sync of many versions (a batch of captures' flush, a whole
// document), written by one statement per table instead of statements per version.
// Each statement that writes a row the full-text triggers follow (a file row, a version
// row) takes a statement journal, and each statement journal makes every full-text
// table write out the terms it holds so far: one by one, a version's rows wrote the
// four full-text tables out again, a few terms at a time. Staged here, the same rows go
// in by one statement per table, the triggers firing for each row as before, so the
// rows, the full-text rows and the roll-ups are those insert_version_unguarded writes
// for the same versions in the same order (rowids included).
//
// stage() writes a version's roll-ups at once (plain rows, read and written in the
// versions' order) and keeps its file, version and full-text rows in the connection's
// temporary database (memory) until apply(). Until then the archive's tables do not
// hold them: the caller applies before any other read or write of the file, version or
// facts rows (a deletion, a file id looked up) and before its transaction commits.
// Everything runs inside the caller's transaction, which fails as a whole when one
// call fails (the batch is then dropped with it).
//
// Test seam: `hook`, when set, is called in apply() before its first statement (step 0)
// and after each of its statements (steps 1 to 5: the file rows, the version rows, the
// old full-text rows deleted, the new ones inserted, the staged rows cleared), with the
// number of versions the apply writes, so a test can stop a writer process at each
// point. Process-wide; a test sets it in its own child process or puts back nullptr.
using VersionRowsApplyStepHook = void (*)(int step, size_t staged_versions);
void set_version_rows_apply_step_hook_for_testing(VersionRowsApplyStepHook hook);

class VersionRowsBatch {
 public:
  explicit VersionRowsBatch(ArchiveConnection& conn) : conn_(conn) {}
  VersionRowsBatch(const VersionRowsBatch&) = delete;
  VersionRowsBatch& operator=(const VersionRowsBatch&) = delete;

  // insert_version_unguarded's rows of `version`, staged (a version already staged
  // applies the batch first). Counts in timeline_archive_version_rows_written_on_this_thread.
  IoStatus stage(const ArchiveFileInfo& file, const history::LocalHistoryVersion& version);
  // The facts of `doc`'s file (timeline_archive_write_file_facts), written at apply
  // after the rows.
  void stage_facts(const history::LocalHistory& doc);
  bool empty() const { return staged_ids_.empty() && facts_.empty(); }
  // Writes what is staged: the file rows, the version rows, the full-text rows, then
  // the facts; the batch is empty after success.
  IoStatus apply();

 private:
  struct StagedFacts {
    std::string drive_id;
    std::string file_name;
    ArchiveFileFacts facts;
  };
  ArchiveConnection& conn_;
  bool table_made_ = false;
  std::unordered_set<std::string> staged_ids_;
  std::vector<StagedFacts> facts_;
};
}  // namespace detail

}  // namespace kelvo::archive
