#include "archive/version_location.h"

#include <array>
#include <utility>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_repair.h"
#include "archive/sqlite_statement.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_merge.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pools_config.h"
#include "history/location/version_content_pool.h"
#include "history/versions/version_lookups.h"

namespace kelvo::archive {
namespace {

std::optional<std::string> location_trimmed_id(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim_unicode_whitespace(*text));
}

std::optional<std::string> location_non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

const history::LocalHistoryVersion* location_find_version(const history::LocalHistory& doc, std::string_view version_id) {
  for (const auto& v : doc.versions) {
    if (v.id == version_id) return &v;
  }
  return nullptr;
}

bool location_has_cloud_id(const history::LocalHistoryVersion& v) {
  return v.cloud_version_id && !is_blank(*v.cloud_version_id);
}

// What the document at `history_rel` says of the version beyond its paths: its trimmed
// cloud version id and its content hash, each none when blank or absent (or when the
// document cannot be loaded or lacks the version).
struct DocVersionIds {
  std::optional<std::string> cloud_version_id;
  std::optional<std::string> content_hash;
};

DocVersionIds doc_version_ids(const std::filesystem::path& data_root, std::string_view version_id,
                              std::string_view history_rel) {
  auto doc = history::local_history_load_rel(data_root, history_rel);
  if (!doc.ok()) return {};
  const auto* v = location_find_version(*doc, version_id);
  if (!v) return {};
  DocVersionIds ids;
  if (v->cloud_version_id) ids.cloud_version_id = location_trimmed_id(std::optional<std::string>(*v->cloud_version_id));
  ids.content_hash = location_non_blank(v->content_hash);
  return ids;
}

// doc_version_ids of the document at the current path, then of the legacy one for what
// the current one does not give.
DocVersionIds file_doc_version_ids(const std::filesystem::path& data_root, std::string_view drive_id,
                                   std::string_view file_name, std::string_view version_id) {
  DocVersionIds ids = doc_version_ids(data_root, version_id, history::local_history_rel_path(drive_id, file_name));
  if (!ids.cloud_version_id || !ids.content_hash) {
    DocVersionIds legacy =
        doc_version_ids(data_root, version_id, history::local_history_legacy_rel_path(drive_id, file_name));
    if (!ids.cloud_version_id) ids.cloud_version_id = std::move(legacy.cloud_version_id);
    if (!ids.content_hash) ids.content_hash = std::move(legacy.content_hash);
  }
  return ids;
}

// The three flags a copy's version is ranked by, most significant first.
std::array<bool, 3> copy_score(const history::LocalHistoryVersion& v) {
  return {!is_blank(v.snapshot_rel), !is_blank(v.thumb_rel), location_has_cloud_id(v)};
}

Result<VersionLocation> from_document(const AppState& state, history::LocalHistory doc,
                                      std::string_view drive_id, std::string_view file_name,
                                      std::string_view version_id) {
  auto refs = history::version_snapshot_ref(doc.versions, version_id);
  if (!refs.ok()) return failure("version_not_found");
  const auto config = history::load_history_storage_pools_config(state.root);
  auto done = history::locate_version_content_pool(state.root, config, drive_id, file_name, version_id,
                                                   std::move(refs).value());
  VersionLocation location;
  location.source = VersionSource{std::move(done.snapshot_rel), std::move(done.thumb_rel),
                                  std::move(done.cloud_version_id), std::move(done.storage_pool_id),
                                  location_non_blank(done.content_hash)};
  location.history = std::move(doc);
  return location;
}

std::optional<VersionLocation> from_archive_row(const AppState& state, std::string_view drive_id,
                                                std::string_view file_name, std::string_view version_id) {
  auto row = timeline_archive_version_location(state, version_id);
  if (!row.ok() || !row->has_value()) return std::nullopt;
  const ArchiveLocationRow& found = **row;
  if (trim_unicode_whitespace(found.drive_id) != trim_unicode_whitespace(drive_id) ||
      trim_unicode_whitespace(found.file_name) != trim_unicode_whitespace(file_name)) {
    return std::nullopt;
  }
  VersionLocation location;
  location.source = VersionSource{found.snapshot_rel, found.thumb_rel, location_non_blank(found.cloud_version_id),
                                  location_non_blank(found.storage_pool_id)};
  // The archive keeps no content hash: the file's document may still hold the version.
  location.source.content_hash = file_doc_version_ids(state.root, drive_id, file_name, version_id).content_hash;
  return location;
}

Result<VersionLocation> from_pools(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id) {
  const auto config = history::load_history_storage_pools_config(state.root);
  auto thumb = history::locate_version_thumb_pool(state.root, config, drive_id, file_name, version_id);
  auto blob = history::locate_version_blob_pool(state.root, config, drive_id, file_name, version_id);
  if (!thumb && !blob) return failure("version_not_found");
  DocVersionIds ids = file_doc_version_ids(state.root, drive_id, file_name, version_id);
  VersionLocation location;
  location.source.snapshot_rel = blob ? blob->rel : std::string();
  location.source.thumb_rel = thumb ? thumb->rel : std::string();
  location.source.cloud_version_id = std::move(ids.cloud_version_id);
  location.source.content_hash = std::move(ids.content_hash);
  if (thumb && thumb->pool_id) {
    location.source.storage_pool_id = thumb->pool_id;
  } else if (blob) {
    location.source.storage_pool_id = blob->pool_id;
  }
  return location;
}

}  // namespace

namespace {

// `location` with the cloud id resolve_version_source adds: the one given, or for the
// cloud history's own drive the version id; a location not found becomes a cloud-only
// one when there is such an id.
Result<VersionLocation> with_cloud_id(Result<VersionLocation> location, std::string_view drive_id,
                                      std::string_view version_id,
                                      const std::optional<std::string>& cloud_version_id) {
  std::optional<std::string> cloud_id = location_trimmed_id(cloud_version_id);
  if (!cloud_id && trim_unicode_whitespace(drive_id) == kCloudHistoryDriveId && !is_blank(version_id)) {
    cloud_id = std::string(trim_unicode_whitespace(version_id));
  }
  if (!location.ok()) {
    if (!cloud_id) return std::move(location).take_failure();
    return VersionLocation{VersionSource{"", "", std::move(cloud_id), std::nullopt}, std::nullopt};
  }
  if (!location_non_blank(location->source.cloud_version_id) && cloud_id)
    location->source.cloud_version_id = std::move(cloud_id);
  return std::move(location).value();
}

Result<VersionSource> source_of(Result<VersionLocation> location) {
  if (!location.ok()) return std::move(location).take_failure();
  return std::move(location->source);
}

}  // namespace

Result<VersionLocation> resolve_version_source_located(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, std::string_view version_id,
                                                       const std::optional<std::string>& cloud_version_id) {
  return with_cloud_id(timeline_resolve_version_location(state, drive_id, file_name, version_id), drive_id,
                       version_id, cloud_version_id);
}

Result<VersionSource> resolve_version_source(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name, std::string_view version_id,
                                             const std::optional<std::string>& cloud_version_id) {
  return source_of(resolve_version_source_located(state, drive_id, file_name, version_id, cloud_version_id));
}

Result<VersionSource> resolve_version_source(const AppState& state, std::string_view drive_id,
                                             std::string_view file_name, std::string_view version_id,
                                             const std::optional<std::string>& cloud_version_id,
                                             const history::LocalHistory& known) {
  if (version_id != kLiveGuardSlotVersionId && known.drive_id == drive_id && known.file_name == file_name) {
    const auto* v = location_find_version(known, version_id);
    if (v && (!is_blank(v->snapshot_rel) || location_has_cloud_id(*v))) {
      return source_of(with_cloud_id(from_document(state, known, drive_id, file_name, version_id), drive_id,
                                     version_id, cloud_version_id));
    }
  }
  return resolve_version_source(state, drive_id, file_name, version_id, cloud_version_id);
}

Result<VersionLocation> timeline_resolve_version_location(const AppState& state, std::string_view drive_id,
                                                          std::string_view file_name, std::string_view version_id) {
  if (version_id == kLiveGuardSlotVersionId) return failure("version_not_found");
  if (auto doc = timeline_resolve_history_doc(state, drive_id, file_name, version_id)) {
    return from_document(state, std::move(*doc), drive_id, file_name, version_id);
  }
  if (auto row = from_archive_row(state, drive_id, file_name, version_id)) return std::move(*row);
  return from_pools(state, drive_id, file_name, version_id);
}

std::optional<history::LocalHistory> timeline_resolve_history_doc(const AppState& state, std::string_view drive_id,
                                                                  std::string_view file_name,
                                                                  std::string_view version_id) {
  for (const std::string& rel : {history::local_history_rel_path(drive_id, file_name),
                                 history::local_history_legacy_rel_path(drive_id, file_name)}) {
    auto path = resolve_data_path(state.root, rel);
    if (!path.ok()) continue;
    auto doc = history::local_history_read_abs(*path);
    if (!doc.ok() || doc->drive_id != drive_id || doc->file_name != file_name) continue;
    const auto* v = location_find_version(*doc, version_id);
    if (v && (!is_blank(v->snapshot_rel) || location_has_cloud_id(*v))) return std::move(doc).value();
  }
  std::optional<history::LocalHistory> best;
  std::array<bool, 3> best_score{};
  for (auto& copy : history::local_history_find_copies(state, drive_id, file_name)) {
    const auto* v = location_find_version(copy, version_id);
    if (!v) continue;
    const auto score = copy_score(*v);
    if (!best || score >= best_score) {
      best_score = score;
      best = std::move(copy);
    }
  }
  return best;
}

namespace {

IoResult<std::optional<ArchiveLocationRow>> version_location_once(const AppState& state, std::string_view version_id) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::move(session).take_failure();
  auto stmt = SqliteStatement::prepare(
      session->conn.handle(),
      "SELECT f.drive_id, f.file_name, v.version_id, v.snapshot_rel, v.thumb_rel, "
      "v.cloud_version_id, v.storage_pool_id "
      "FROM timeline_versions v "
      "JOIN timeline_files f ON f.file_id = v.file_id "
      "WHERE v.version_id = ?1");
  if (!stmt.ok()) return std::move(stmt).take_failure();
  stmt->bind_text(1, version_id);
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).take_failure();
  if (!*row) return std::optional<ArchiveLocationRow>();
  ArchiveLocationRow found;
  std::string* texts[] = {&found.drive_id, &found.file_name, &found.version_id, &found.snapshot_rel,
                          &found.thumb_rel};
  for (int column = 0; column < 5; ++column) {
    auto text = stmt->column_text_strict(column);
    if (!text.ok()) return std::move(text).take_failure();
    *texts[column] = std::move(text).value();
  }
  std::optional<std::string>* optionals[] = {&found.cloud_version_id, &found.storage_pool_id};
  for (int column = 5; column < 7; ++column) {
    auto text = stmt->column_optional_text_strict(column);
    if (!text.ok()) return std::move(text).take_failure();
    *optionals[column - 5] = std::move(text).value();
  }
  return std::optional<ArchiveLocationRow>(std::move(found));
}

// The archive's row of the version when it is this file's and the archive answers for
// the file, with the file's frame; none otherwise or on any failure.
std::optional<ArchivedVersionSource> archived_source_once(const AppState& state, std::string_view drive_id,
                                                          std::string_view file_name, std::string_view version_id) {
  auto session = open_archive_session(state);
  if (!session.ok()) return std::nullopt;
  auto stmt = session->conn.statement(
      "SELECT f.drive_id, f.file_name, v.snapshot_rel, v.thumb_rel, v.cloud_version_id, v.storage_pool_id "
      "FROM timeline_versions v JOIN timeline_files f ON f.file_id = v.file_id WHERE v.version_id = ?1");
  if (!stmt.ok()) return std::nullopt;
  (*stmt)->bind_text(1, version_id);
  auto row = (*stmt)->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto drive = (*stmt)->column_text_strict(0);
  auto file = (*stmt)->column_text_strict(1);
  auto snapshot = (*stmt)->column_text_strict(2);
  auto thumb = (*stmt)->column_text_strict(3);
  auto cloud = (*stmt)->column_optional_text_strict(4);
  auto pool = (*stmt)->column_optional_text_strict(5);
  if (!drive.ok() || !file.ok() || !snapshot.ok() || !thumb.ok() || !cloud.ok() || !pool.ok()) return std::nullopt;
  if (*drive != drive_id || *file != file_name) return std::nullopt;
  if (is_blank(*snapshot) && !location_non_blank(*cloud)) return std::nullopt;
  auto facts = ArchiveFactsReader(state.root, session->conn).facts(drive_id, file_name);
  if (!facts) return std::nullopt;
  ArchivedVersionSource found;
  found.source.snapshot_rel = std::move(*snapshot);
  found.source.thumb_rel = std::move(*thumb);
  found.source.cloud_version_id = location_non_blank(*cloud);
  found.source.storage_pool_id = std::move(*pool);
  found.thumb_frame_w = facts->thumb_frame_w;
  found.thumb_frame_h = facts->thumb_frame_h;
  return found;
}

}  // namespace

std::optional<ArchivedVersionSource> timeline_archive_version_source(const AppState& state, std::string_view drive_id,
                                                                     std::string_view file_name,
                                                                     std::string_view version_id) {
  if (version_id == kLiveGuardSlotVersionId) return std::nullopt;
  auto found = archived_source_once(state, drive_id, file_name, version_id);
  if (!found) return std::nullopt;
  // As from_document completes the document's references, outside the archive lock.
  auto done = history::locate_version_content_pool(
      state.root, history::load_history_storage_pools_config(state.root), drive_id, file_name, version_id,
      history::VersionSnapshotRef{std::move(found->source.snapshot_rel), std::move(found->source.thumb_rel),
                                  std::move(found->source.cloud_version_id), std::move(found->source.storage_pool_id),
                                  std::nullopt});
  found->source = VersionSource{std::move(done.snapshot_rel), std::move(done.thumb_rel),
                                std::move(done.cloud_version_id), std::move(done.storage_pool_id), std::nullopt};
  return found;
}

IoResult<std::optional<ArchiveLocationRow>> timeline_archive_version_location(const AppState& state,
                                                                              std::string_view version_id) {
  return with_archive_repair(state, [&]() { return version_location_once(state, version_id); });
}

std::optional<std::string> history_doc_cloud_version_id(const std::filesystem::path& data_root,
                                                        std::string_view version_id, std::string_view history_rel) {
  return doc_version_ids(data_root, version_id, history_rel).cloud_version_id;
}

}  // namespace kelvo::archive
