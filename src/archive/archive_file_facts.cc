/*
 * Turns a history document into a small set of facts (the preview frame's two sides and a map from
 * branch id to branch type) and keeps them as one row per file in timeline_file_facts. The writers
 * and the row reader work on the caller's open connection and return database errors as values.
 * ArchiveFactsReader sits above them: it decides once whether the archive can answer at all, then
 * checks each file against the pending ledger before its row is read. Its refusals and failures
 * come back as an empty optional instead of an error.
 */
#include "archive/archive_file_facts.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "archive/catalog_rebuild.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "history/branches/branch_ids.h"

namespace kelvo::archive {

namespace {

// The facts of the file named by ?1 and ?2, only when the file has a row; a row whose
// facts are unchanged is not written again (a read of the archive stays a read). Both
// writes are constant text: a statement built at start-up may be asked for before it
// is made.
constexpr const char* kWriteFactsSql =
    "INSERT INTO timeline_file_facts(file_id, thumb_frame_w, thumb_frame_h, branch_types_json) "
    "SELECT file_id, ?3, ?4, ?5 FROM timeline_files WHERE drive_id = ?1 AND file_name = ?2 "
    "ON CONFLICT(file_id) DO UPDATE SET thumb_frame_w = excluded.thumb_frame_w, "
    "thumb_frame_h = excluded.thumb_frame_h, branch_types_json = excluded.branch_types_json "
    "WHERE timeline_file_facts.thumb_frame_w IS NOT excluded.thumb_frame_w "
    "OR timeline_file_facts.thumb_frame_h IS NOT excluded.thumb_frame_h "
    "OR timeline_file_facts.branch_types_json IS NOT excluded.branch_types_json";
// The same, for the file whose row is ?1.
constexpr const char* kWriteFactsOfIdSql =
    "INSERT INTO timeline_file_facts(file_id, thumb_frame_w, thumb_frame_h, branch_types_json) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(file_id) DO UPDATE SET thumb_frame_w = excluded.thumb_frame_w, "
    "thumb_frame_h = excluded.thumb_frame_h, branch_types_json = excluded.branch_types_json "
    "WHERE timeline_file_facts.thumb_frame_w IS NOT excluded.thumb_frame_w "
    "OR timeline_file_facts.thumb_frame_h IS NOT excluded.thumb_frame_h "
    "OR timeline_file_facts.branch_types_json IS NOT excluded.branch_types_json";
// The id is looked up through timeline_files, so this has to run while the file's row is still
// there; for an unknown name it deletes nothing.
constexpr const char* kForgetFactsSql =
    "DELETE FROM timeline_file_facts WHERE file_id IN "
    "(SELECT file_id FROM timeline_files WHERE drive_id = ?1 AND file_name = ?2)";
// The inner join gives no row both for a file that is not indexed and for one whose facts were not
// written yet.
constexpr const char* kReadFactsSql =
    "SELECT ff.thumb_frame_w, ff.thumb_frame_h, ff.branch_types_json FROM timeline_files f "
    "JOIN timeline_file_facts ff ON ff.file_id = f.file_id WHERE f.drive_id = ?1 AND f.file_name = ?2";
// Only the presence of the key counts; its value is not read.
constexpr const char* kIncompleteSql = "SELECT 1 FROM timeline_meta WHERE key = ?1";

// A missing side is stored as NULL, not 0. The upserts compare with IS NOT, which treats two NULLs
// as equal, so a side that stays missing causes no rewrite.
void bind_frame_side(SqliteStatement& stmt, int index, const std::optional<uint32_t>& side) {
  if (side) {
    stmt.bind_int64(index, *side);
  } else {
    stmt.bind_null(index);
  }
}

// A stored side; none for NULL or a value no document could hold.
std::optional<uint32_t> read_frame_side(const SqliteStatement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  auto value = stmt.column_int64_strict(column);
  // The range is checked before the cast, which would wrap: 4294967296 would become 0 and -1 would
  // become 4294967295.
  if (!value.ok() || *value < 0 || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

}  // namespace

ArchiveFileFacts archive_file_facts_of(const history::LocalHistory& doc) {
  ArchiveFileFacts facts;
  facts.thumb_frame_w = doc.thumb_frame_w;
  facts.thumb_frame_h = doc.thumb_frame_h;
  for (const auto& branch : doc.branches) {
    // When two branches normalize to the same id, the first in the document wins. The map is
    // ordered by id, so reordering distinct branches gives the same JSON text and the upsert sees
    // no change.
    facts.branch_types.try_emplace(history::normalize_branch_id(branch.branch_id), branch.branch_type);
  }
  return facts;
}

// The id is normalized as it was when the facts were made, or the lookup would miss. A branch
// without a recorded type gets the one derived from its id.
std::string archive_branch_type(const ArchiveFileFacts& facts, const std::optional<std::string>& branch_id) {
  std::string id = history::normalize_branch_id(branch_id);
  if (auto it = facts.branch_types.find(id); it != facts.branch_types.end()) return it->second;
  return std::string(history::branch_type_of(id));
}

IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, const history::LocalHistory& doc) {
  return timeline_archive_write_file_facts(conn, doc.drive_id, doc.file_name, archive_file_facts_of(doc));
}

// The row comes from a SELECT on timeline_files, so the file must be indexed first; otherwise
// nothing is inserted.
IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, std::string_view drive_id,
                                           std::string_view file_name, const ArchiveFileFacts& facts) {
  auto stmt = conn.statement(kWriteFactsSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, drive_id).bind_text(2, file_name);
  bind_frame_side(**stmt, 3, facts.thumb_frame_w);
  bind_frame_side(**stmt, 4, facts.thumb_frame_h);
  (*stmt)->bind_text(5, kit::to_json_compact(facts.branch_types));
  return (*stmt)->run();
}

// Here the id is inserted as given, without a lookup by name, so the caller must pass the id of
// the file's own row. The parameters sit one place lower than in the overload by name.
IoStatus timeline_archive_write_file_facts(ArchiveConnection& conn, int64_t file_id, const history::LocalHistory& doc) {
  const ArchiveFileFacts facts = archive_file_facts_of(doc);
  auto stmt = conn.statement(kWriteFactsOfIdSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_int64(1, file_id);
  bind_frame_side(**stmt, 2, facts.thumb_frame_w);
  bind_frame_side(**stmt, 3, facts.thumb_frame_h);
  (*stmt)->bind_text(4, kit::to_json_compact(facts.branch_types));
  return (*stmt)->run();
}

IoStatus timeline_archive_forget_file_facts(ArchiveConnection& conn, std::string_view drive_id,
                                            std::string_view file_name) {
  auto stmt = conn.statement(kForgetFactsSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, drive_id).bind_text(2, file_name);
  return (*stmt)->run();
}

IoResult<std::optional<ArchiveFileFacts>> timeline_archive_read_file_facts(ArchiveConnection& conn,
                                                                           std::string_view drive_id,
                                                                           std::string_view file_name) {
  auto stmt = conn.statement(kReadFactsSql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  (*stmt)->bind_text(1, drive_id).bind_text(2, file_name);
  auto row = (*stmt)->step();
  if (!row.ok()) return std::move(row).take_failure();
  // No row is a success with an empty optional, kept apart from a failed read.
  if (!*row) return std::optional<ArchiveFileFacts>();
  auto json = (*stmt)->column_text_strict(2);
  if (!json.ok()) return std::move(json).take_failure();
  auto types = kit::read_json_text<std::map<std::string, std::string>>(*json);
  // Unreadable JSON is an error, because an empty map would make archive_branch_type silently fall
  // back to types derived from ids. An unusable frame side, by contrast, just reads as none.
  if (!types.ok()) return failure(IoError::with_message(IoErrorKind::invalid_data, "stored branch types: " + types.error()));
  ArchiveFileFacts facts;
  facts.thumb_frame_w = read_frame_side(**stmt, 0);
  facts.thumb_frame_h = read_frame_side(**stmt, 1);
  facts.branch_types = std::move(*types);
  return std::optional<ArchiveFileFacts>(std::move(facts));
}

// The connection is borrowed and must outlive the reader.
ArchiveFactsReader::ArchiveFactsReader(std::filesystem::path data_root, ArchiveConnection& conn)
    : data_root_(std::move(data_root)), conn_(conn) {}

bool ArchiveFactsReader::archive_answers() {
  if (archive_answers_) return *archive_answers_;
  // Set before the checks, so that every early return below leaves a remembered refusal: after one
  // failure this reader does not try again.
  archive_answers_ = false;
  auto stmt = conn_.statement(kIncompleteSql);
  if (!stmt.ok()) return false;
  (*stmt)->bind_text(1, kArchiveIncompleteMetaKey);
  auto row = (*stmt)->step();
  // A row found here means the archive is marked incomplete, so it is refused just like a failed
  // step.
  if (!row.ok() || *row) return false;
  if (timeline_archive_pending_exists(data_root_)) {
    // The ledger's lock is held only while it is read. pending_ is a snapshot, so entries added
    // later are not seen by this reader.
    auto lock = timeline_archive_pending_lock(data_root_);
    if (!lock.ok()) return false;
    pending_ = timeline_archive_pending_read(data_root_);
  }
  archive_answers_ = true;
  return true;
}

std::optional<ArchiveFileFacts> ArchiveFactsReader::facts(std::string_view drive_id, std::string_view file_name) {
  if (!archive_answers()) return std::nullopt;
  // The ledger holds the names trimmed, as they were queued, or as they are, as a
  // write noted them.
  const std::string_view drive = trim_unicode_whitespace(drive_id);
  const std::string_view file = trim_unicode_whitespace(file_name);
  // With " plan.txt" the ledger is asked for "plan.txt" and then for the name as given; a match on
  // either skips the row. The row itself is looked up by the untrimmed name.
  if (pending_.lists(drive, file) || pending_.lists(drive_id, file_name)) return std::nullopt;
  auto stored = timeline_archive_read_file_facts(conn_, drive_id, file_name);
  // An error on one file's row is dropped here and leaves archive_answers_ true, so other files
  // can still be answered.
  if (!stored.ok()) return std::nullopt;
  return std::move(*stored);
}

}  // namespace kelvo::archive
