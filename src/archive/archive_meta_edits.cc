// The narrow writers of one version that may exist only in the archive: pin, note and
// tags; the milestone; the storage pool.
#include "archive/archive_repair.h"
#include "archive/archive_transaction.h"
#include "archive/archive_writers.h"
#include "archive/period_keys.h"
#include "archive/sqlite_statement.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo::archive {

namespace {

// meta_row_of reads these columns by position, 0 for note to 19 for saved_ms, so a column added or
// moved here must be changed there too. The text ends inside the WHERE clause so that
// read_meta_row_where can append the file's condition.
constexpr const char* kMetaRowSelectSql =
    "SELECT v.note, v.tags_json, v.pinned, v.ts_ms, v.reason, v.reason_label, v.summary, v.is_milestone, "
    "v.milestone_title, v.snapshot_rel, v.size_bytes, v.thumb_rel, v.risk_detail, v.source, v.branch_id, "
    "v.cloud_version_id, v.storage_pool_id, f.drive_id, f.file_name, v.saved_ms "
    "FROM timeline_versions v JOIN timeline_files f ON v.file_id = f.file_id WHERE v.version_id = ?1";
constexpr const char* kMetaUpdateSql =
    "UPDATE timeline_versions SET pinned = ?1, note = ?2, tags_json = ?3, summary = ?4 WHERE version_id = ?5";
// The subquery ties the version to its file: an id that exists under another file changes no row.
constexpr const char* kMilestoneUpdateSql =
    "UPDATE timeline_versions SET milestone_title = ?1, is_milestone = ?2 WHERE version_id = ?3 "
    "AND file_id IN ( SELECT file_id FROM timeline_files WHERE drive_id = ?4 AND file_name = ?5 )";
constexpr const char* kStoragePoolUpdateSql = "UPDATE timeline_versions SET storage_pool_id = ?2 WHERE version_id = ?1";

// Reads the 20 columns of the current row with their strict types (saved_ms, which
// older rows lack, reads NULL as 0).
IoResult<ArchiveMetaRow> meta_row_of(const SqliteStatement& stmt) {
  // The first column that fails its strict read sets the flag, and the later helper calls then
  // return without reading. So the error returned is the first one, and a half-filled row never
  // leaves this function.
  ArchiveMetaRow row;
  IoError error;
  bool failed = false;
  auto text = [&](int column, std::string& into) {
    if (failed) return;
    auto value = stmt.column_text_strict(column);
    // The comma joins both assignments into one statement under the if; splitting them without
    // braces would detach the else.
    if (!value.ok()) failed = true, error = value.error(); else into = std::move(value).value();
  };
  auto integer = [&](int column, int64_t& into) {
    if (failed) return;
    auto value = stmt.column_int64_strict(column);
    if (!value.ok()) failed = true, error = value.error(); else into = *value;
  };
  auto optional_text = [&](int column, std::optional<std::string>& into) {
    if (failed) return;
    auto value = stmt.column_optional_text_strict(column);
    if (!value.ok()) failed = true, error = value.error(); else into = std::move(value).value();
  };
  text(0, row.note);
  text(1, row.tags_json);
  integer(2, row.pinned);
  integer(3, row.ts_ms);
  text(4, row.reason);
  text(5, row.reason_label);
  optional_text(6, row.summary);
  integer(7, row.is_milestone);
  optional_text(8, row.milestone_title);
  text(9, row.snapshot_rel);
  integer(10, row.size_bytes);
  text(11, row.thumb_rel);
  optional_text(12, row.risk_detail);
  optional_text(13, row.source);
  optional_text(14, row.branch_id);
  optional_text(15, row.cloud_version_id);
  optional_text(16, row.storage_pool_id);
  text(17, row.drive_id);
  text(18, row.file_name);
  if (!stmt.column_is_null(19)) integer(19, row.saved_ms);
  if (failed) return failure(std::move(error));
  return row;
}

// A null drive_id means a search by version id alone. It decides for both pointers, so file_name
// must be set whenever drive_id is. No matching row is an empty optional, not a failure.
IoResult<std::optional<ArchiveMetaRow>> read_meta_row_where(ArchiveConnection& conn, std::string_view version_id,
                                                            const std::string_view* drive_id,
                                                            const std::string_view* file_name) {
  std::string sql = kMetaRowSelectSql;
  if (drive_id) sql += " AND f.drive_id = ?2 AND f.file_name = ?3";
  auto stmt = SqliteStatement::prepare(conn.handle(), sql);
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, version_id);
  if (drive_id) stmt->bind_text(2, *drive_id).bind_text(3, *file_name);
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return std::optional<ArchiveMetaRow>();
  auto read = meta_row_of(*stmt);
  if (!read.ok()) return std::move(read).take_failure();
  return std::optional<ArchiveMetaRow>(std::move(read).value());
}

// Text that doesn't parse gives a discarded value, which isn't an array, so it ends as an empty
// list without an exception. One element that isn't a string drops the whole list: ["a",1] gives
// no tags, not just "a".
std::vector<std::string> tags_of_json(std::string_view tags_json) {
  std::vector<std::string> tags;
  auto parsed = nlohmann::json::parse(tags_json.begin(), tags_json.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_array()) return {};
  for (const auto& tag : parsed) {
    if (!tag.is_string()) return {};
    tags.push_back(tag.get<std::string>());
  }
  return tags;
}

// Keeps a negative stored number from wrapping to a huge unsigned one: -5 becomes 0.
uint64_t stored_unsigned(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// The version as far as its archive row tells it, with the new pin, note, tags, summary.
history::LocalHistoryVersion version_of_meta_row(std::string_view version_id, const ArchiveMetaRow& row,
                                                 bool pinned, const std::string& note, const std::string& tags_json,
                                                 const std::optional<std::string>& summary) {
  history::LocalHistoryVersion version;
  version.id = std::string(version_id);
  version.reason = row.reason;
  version.reason_label = row.reason_label;
  version.snapshot_rel = row.snapshot_rel;
  version.thumb_rel = row.thumb_rel;
  version.cloud_version_id = row.cloud_version_id;
  version.source = row.source;
  version.branch_id = row.branch_id;
  version.milestone_title = row.milestone_title;
  version.storage_pool_id = row.storage_pool_id;
  version.risk_detail = row.risk_detail.value_or("");
  version.note = note;
  version.pinned = pinned;
  version.summary = summary;
  // The tags are parsed back from the JSON meant for the row, so the version shows what the row
  // holds rather than the caller's untrimmed input.
  version.tags = tags_of_json(tags_json);
  version.timestamp_ms = stored_unsigned(row.ts_ms);
  version.saved_at_ms = stored_unsigned(row.saved_ms);
  version.size_bytes = stored_unsigned(row.size_bytes);
  version.is_milestone = row.is_milestone != 0;
  return version;
}

}  // namespace

IoResult<std::optional<ArchiveMetaRow>> timeline_archive_read_meta_row(ArchiveConnection& conn,
                                                                       std::string_view version_id,
                                                                       std::string_view drive_id,
                                                                       std::string_view file_name) {
  // The row under the given file is preferred. If that read finds nothing or fails, the version is
  // looked up by its id alone, and the result of that second read is what the caller gets. The row
  // may therefore belong to another file, so go by the drive id and file name in the row, not by
  // the arguments.
  auto keyed = read_meta_row_where(conn, version_id, &drive_id, &file_name);
  if (keyed.ok() && keyed->has_value()) return keyed;
  return read_meta_row_where(conn, version_id, nullptr, nullptr);
}

IoResult<std::optional<history::LocalHistoryVersion>> timeline_archive_update_version_meta(
    const AppState& state, std::string_view drive_id, std::string_view file_name, std::string_view version_id,
    const ArchiveMetaChange& change) {
  using Found = std::optional<history::LocalHistoryVersion>;
  // One transaction reads the old row, merges the change into it, then writes the version row, its
  // full-text row and the rollups. The old row has to be read first, both to fill in the fields
  // the change leaves out and to know how the version was counted before. An unknown version id
  // gives an empty result, not a failure.
  return with_archive_repair(state, [&]() -> IoResult<Found> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    ArchiveConnection& conn = session->conn;
    return in_archive_transaction(conn, [&]() -> IoResult<Found> {
      auto read = timeline_archive_read_meta_row(conn, version_id, drive_id, file_name);
      if (!read.ok()) return std::move(read).take_failure();
      if (!read->has_value()) return Found();
      const ArchiveMetaRow& row = **read;

      // An absent field in the change means "keep what is stored", which differs from a present
      // but empty one: an empty note erases the note, and an empty tag list replaces the tags.
      const bool pinned = change.pinned.value_or(row.pinned != 0);
      std::string note = row.note;
      std::optional<std::string> summary = row.summary;
      if (change.note) {
        note = std::string(trim_unicode_whitespace(*change.note));
        // Erasing the note also clears a summary that has text. With a stored summary "x", a new
        // note of "  " is trimmed to "" and the summary becomes NULL; a new note of "y" leaves the
        // summary as it is.
        if (note.empty() && summary && !is_blank(*summary)) summary.reset();
      }
      std::string tags_json = row.tags_json;
      if (change.tags) {
        std::vector<std::string> tags;
        for (const auto& tag : *change.tags) {
          std::string_view trimmed = trim_unicode_whitespace(tag);
          // Tags that are blank after trimming are dropped, while order and duplicates stay: " a
          // ", " ", "a" becomes "a", "a".
          if (!trimmed.empty()) tags.emplace_back(trimmed);
        }
        tags_json = archive_tags_json(tags);
      }

      auto update = SqliteStatement::prepare(conn.handle(), kMetaUpdateSql);
      if (!update.ok()) return std::move(update).take_failure();
      // The statement sets all four columns each time, so the values bound here must be the merged
      // ones; binding just the changed fields would erase the others.
      update->bind_bool(1, pinned).bind_text(2, note).bind_text(3, tags_json).bind_optional_text(4, summary).bind_text(
          5, version_id);
      if (auto done = update->run(); !done.ok()) return std::move(done).take_failure();
      // Leaving here, before the full-text row and the rollups are touched, keeps them from
      // describing a version whose row wasn't updated.
      if (update->changes() == 0) return Found();

      history::LocalHistoryVersion version = version_of_meta_row(version_id, row, pinned, note, tags_json, summary);
      // The names come from the row that was read, since the lookup by id alone may have found the
      // version under a file other than the one asked for.
      if (auto fts = detail::write_fts_unguarded(conn, row.drive_id, row.file_name, version, tags_json); !fts.ok()) {
        return std::move(fts).take_failure();
      }
      // The edit moves no time, so both entries carry the same one and can differ in the annotated
      // flag alone. The row still holds the values read before the UPDATE, which makes it the
      // right source for the earlier state.
      const uint64_t ts = history::version_saved_ms(version);
      const RollupEntry before{ts, archive_version_annotated(row.pinned != 0, row.note, row.tags_json)};
      const RollupEntry after{ts, archive_version_annotated(pinned, note, tags_json)};
      if (auto moved = detail::move_rollups_unguarded(conn, before, after); !moved.ok()) {
        return std::move(moved).take_failure();
      }
      return Found(std::move(version));
    });
  });
}

IoResult<bool> timeline_archive_set_milestone(const AppState& state, std::string_view drive_id,
                                              std::string_view file_name, std::string_view version_id,
                                              const std::optional<std::string>& title) {
  // A missing or blank title removes the milestone, and any other text sets it. The title and the
  // flag are both bound from this one value, so they can't disagree: "  v1 " stores "v1" with the
  // flag on, "  " stores NULL with the flag off.
  std::optional<std::string> trimmed;
  if (title && !is_blank(*title)) trimmed = std::string(trim_unicode_whitespace(*title));
  return with_archive_repair(state, [&]() -> IoResult<bool> {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return in_archive_transaction(session->conn, [&]() -> IoResult<bool> {
      auto stmt = SqliteStatement::prepare(session->conn.handle(), kMilestoneUpdateSql);
      if (!stmt.ok()) return std::move(stmt).take_failure();
      stmt->bind_optional_text(1, trimmed)
          .bind_bool(2, trimmed.has_value())
          .bind_text(3, version_id)
          .bind_text(4, drive_id)
          .bind_text(5, file_name);
      if (auto done = stmt->run(); !done.ok()) return std::move(done).take_failure();
      // False means that no version with this id exists under this file. Unlike the note and tags
      // edit, there is no second try by id alone.
      return stmt->changes() > 0;
    });
  });
}

// Stores the pool for the version id whatever its file, and an absent pool_id writes NULL. The
// number of changed rows isn't looked at, so an unknown version id is a success that changes
// nothing.
IoStatus timeline_archive_set_storage_pool(const AppState& state, std::string_view version_id,
                                           const std::optional<std::string>& pool_id) {
  return with_archive_repair(state, [&]() -> IoStatus {
    auto session = open_archive_session(state);
    if (!session.ok()) return std::move(session).take_failure();
    return in_archive_transaction(session->conn, [&]() -> IoStatus {
      auto stmt = SqliteStatement::prepare(session->conn.handle(), kStoragePoolUpdateSql);
      if (!stmt.ok()) return std::move(stmt).take_failure();
      stmt->bind_text(1, version_id).bind_optional_text(2, pool_id);
      return stmt->run();
    });
  });
}

}  // namespace kelvo::archive
