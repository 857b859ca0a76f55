// What the timeline archive keeps of a file beyond its versions' rows, so that a read
// can answer without parsing the file's history document: the frame the file's
// previews are laid out on and the type of each of its branches. They are written with
// the file's rows at every sync of its document (history_sync.h) and by the rebuild,
// in the same transaction, and go with the file's row (a trigger).
//
// The history documents stay the source of truth. A reader takes these facts only
// where the archive can answer for the file (ArchiveFactsReader); everywhere else it
// reads the document as before, and the answer is the same either way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_database.h"
#include "archive/pending_ledger.h"
#include "base/io_error.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

struct ArchiveFileFacts {
  // The document's thumbFrameW and thumbFrameH, as stored (absent: none).
  std::optional<uint32_t> thumb_frame_w;
  std::optional<uint32_t> thumb_frame_h;
  // The normalised id of each branch of the document (normalize_branch_id) -> the
  // branchType of its first branch with that id, as stored.
  std::map<std::string, std::string> branch_types;

  bool operator==(const ArchiveFileFacts&) const = default;
};

// The facts of a document.
ArchiveFileFacts archive_file_facts_of(const history::LocalHistory& doc);

// The branch type a version row with the stored branch id `branch_id` shows: the type
// the facts hold for its normalised id (what branch_type_of_version gives on the
// document), else branch_type_of of the normalised id.
std::string archive_branch_type(const ArchiveFileFacts& facts, const std::optional<std::string>& branch_id);

// Writes the facts of `doc` for its file (drive id and file name exactly), replacing
// what was there; nothing when the archive has no row for the file. The caller holds
// the archive lock (inside its transaction).
IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, const history::LocalHistory& doc);
// The same with the facts given (archive_file_facts_of a document read before).
IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, std::string_view drive_id,
                                           std::string_view file_name, const ArchiveFileFacts& facts);
// The same for the file whose row is `file_id` (a writer that just wrote the row).
IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, int64_t file_id, const history::LocalHistory& doc);

// Drops the facts of a file, so that reads of it go to its document again (the
// rebuild, for a file it met in two folders). The caller holds the archive lock.
IoStatus timeline_archive_forget_file_facts(ArchiveConnection& conn, std::string_view drive_id,
                                            std::string_view file_name);

// The facts stored for a file (drive id and file name exactly), none when there are
// none. The caller holds the archive lock.
IoResult<std::optional<ArchiveFileFacts>> timeline_archive_read_file_facts(ArchiveConnection& conn,
                                                                           std::string_view drive_id,
                                                                           std::string_view file_name);

// Whether the archive can stand in for a file's document, and its facts when it can,
// for one read on one connection (the caller holds the archive lock for the reader's
// life). It cannot when the archive is known not to hold every version (the
// rebuild_incomplete row, archive_repair.h), when the file waits in the pending ledger
// (a failed sync, or a write not yet synced: its rows may lag its document), or when
// the archive holds no facts of the file (written by an older program, met twice by
// the rebuild, or not synced since). The incomplete row and the ledger are read once,
// on first need (the ledger under its own lock, innermost); any failure counts as
// "cannot". Never fails.
class ArchiveFactsReader {
 public:
  ArchiveFactsReader(std::filesystem::path data_root, ArchiveConnection& conn);

  std::optional<ArchiveFileFacts> facts(std::string_view drive_id, std::string_view file_name);

 private:
  bool archive_answers();

  std::filesystem::path data_root_;
  ArchiveConnection& conn_;
  std::optional<bool> archive_answers_;
  PendingLedger pending_;
};

}  // namespace kelvo::archive
