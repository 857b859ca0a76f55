/*
 * Turns archive rows into interface rows: plain columns are copied first, then the values a row
 * may lack are filled from the nearest source that has them. The mapper keeps what it looks up, so
 * many versions of one file cost one search for that file, and a search that found nothing is
 * remembered too. The branch type comes from the archive's facts of the file, else from its
 * history document, else from the row's branch id. Failed lookups leave a value out or fall back;
 * they do not fail the row.
 */
#include "archive/archive_version_rows.h"

#include <utility>
#include <vector>

#include "archive/file_history_lookup.h"
#include "base/record_kit/record_io.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/location/stable_file_ids.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/save_reasons.h"

namespace kelvo::archive {

namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The NUL keeps pairs apart that plain joining would merge: "ab" with "c" and "a" with "bc" would
// both give "abc".
std::string file_facts_key(std::string_view drive_id, std::string_view file_name) {
  std::string key(drive_id);
  key += '\0';
  key += file_name;
  return key;
}

}  // namespace

DriveNameMap archive_drive_name_map(const std::filesystem::path& data_root) {
  DriveNameMap names;
  auto drives = load_drives(data_root);
  if (!drives.ok()) return names;
  for (const auto& drive : *drives) {
    std::string_view name = trim_unicode_whitespace(drive.name);
    if (!name.empty()) names.emplace(drive.id, std::string(name));
  }
  return names;
}

std::optional<std::string> archive_drive_name(const std::optional<std::string>& stored, std::string_view drive_id,
                                              const DriveNameMap& names) {
  // The stored name wins even when the registry now holds a different one.
  if (auto name = non_blank_trimmed(stored)) return name;
  if (auto it = names.find(drive_id); it != names.end()) return it->second;
  return std::nullopt;
}

struct ArchiveRowMapper::FileFacts {
  std::string drive_id;
  std::string file_name;
  // Set once the file's source is settled: archive facts, a document, or a search that found none.
  // Later rows then skip the search.
  bool document_read = false;
  std::optional<ArchiveFileFacts> archived;  // set: the archive answers, no document is read
  std::optional<history::LocalHistory> document;
  // The keys are views of the ids inside document, so document must stay unchanged once this is
  // filled.
  std::unordered_map<std::string_view, size_t> version_index;  // into document->versions
  bool stable_id_read = false;
  std::optional<std::string> stable_id;
};

// The drive names are loaded from the member, as the parameter has already been moved from;
// data_root_ must stay declared before drive_names_.
ArchiveRowMapper::ArchiveRowMapper(std::filesystem::path data_root, ArchiveConnection* conn)
    : data_root_(std::move(data_root)), drive_names_(archive_drive_name_map(data_root_)) {
  if (conn != nullptr) facts_reader_.emplace(data_root_, *conn);
}

// Defined here because deleting a FileFacts needs its full type, which the header only declares.
ArchiveRowMapper::~ArchiveRowMapper() = default;

ArchiveRowMapper::FileFacts& ArchiveRowMapper::facts_of(std::string_view drive_id, std::string_view file_name) {
  auto [it, inserted] = files_.try_emplace(file_facts_key(drive_id, file_name));
  if (inserted) {
    it->second = std::make_unique<FileFacts>();
    it->second->drive_id = drive_id;
    it->second->file_name = file_name;
  }
  return *it->second;
}

history::LocalHistoryVersionRow ArchiveRowMapper::map(const ArchiveVersionRow& row) {
  FileFacts& facts = facts_of(row.drive_id, row.file_name);
  history::LocalHistoryVersionRow out;
  out.version_id = row.version_id;
  out.drive_id = row.drive_id;
  out.file_name = row.file_name;
  // Negative values are floored before the cast, which would turn -1 into 2^64 - 1.
  out.timestamp_ms = row.ts_ms < 0 ? 0 : static_cast<uint64_t>(row.ts_ms);
  out.saved_at_ms = row.saved_ms < 0 ? 0 : static_cast<uint64_t>(row.saved_ms);
  out.size_bytes = row.size_bytes < 0 ? 0 : static_cast<uint64_t>(row.size_bytes);
  out.thumb_rel = row.thumb_rel;
  out.snapshot_rel = row.snapshot_rel;
  out.reason = row.reason;
  out.reason_label = history::reason_label_or_default(row.reason, row.reason_label);
  out.note = row.note;
  if (auto tags = kit::read_json_text<std::vector<std::string>>(row.tags_json); tags.ok()) out.tags = std::move(*tags);
  out.cloud_version_id = row.cloud_version_id;
  out.pinned = row.pinned;
  out.summary = row.summary;
  out.is_milestone = row.is_milestone;
  out.milestone_title = row.milestone_title;
  // Trimming only decides whether the detail counts as blank; the text is passed on untrimmed.
  if (non_blank_trimmed(row.risk_detail)) out.risk_detail = row.risk_detail;
  out.source = row.source;
  out.storage_pool_id = row.storage_pool_id;
  out.branch_id = row.branch_id;

  if (row.stable_file_id) {
    out.stable_file_id = row.stable_file_id;
  } else {
    if (!facts.stable_id_read) {
      if (!stable_ids_) stable_ids_ = history::load_cloud_history_file_ids(data_root_);
      if (auto it = stable_ids_->find(history::stable_file_id_key(row.drive_id, row.file_name));
          it != stable_ids_->end()) {
        facts.stable_id = it->second;
      }
      // Set even when the table has no entry, so a file without an id is looked up once.
      facts.stable_id_read = true;
    }
    out.stable_file_id = facts.stable_id;
  }
  out.drive_name = archive_drive_name(row.drive_name, row.drive_id, drive_names_);

  // An answer from the archive also sets document_read, which skips the document search below.
  if (!facts.document_read && facts_reader_) {
    facts.archived = facts_reader_->facts(facts.drive_id, facts.file_name);
    facts.document_read = facts.archived.has_value();
  }
  if (!facts.document_read) {
    if (!history_roots_) history_roots_ = history::history_local_roots_with_recovery(data_root_);
    facts.document = resolve_archive_file_history_path(data_root_, *history_roots_, facts.drive_id, facts.file_name);
    facts.document_read = true;
    if (facts.document) {
      const auto& versions = facts.document->versions;
      // Should an id occur twice, the first version with it is the one found.
      for (size_t i = 0; i < versions.size(); ++i) facts.version_index.try_emplace(versions[i].id, i);
    }
  }
  std::optional<std::string> branch_type;
  if (facts.archived) {
    branch_type = archive_branch_type(*facts.archived, row.branch_id);
  } else if (facts.document) {
    if (auto it = facts.version_index.find(row.version_id); it != facts.version_index.end()) {
      branch_type = history::branch_type_of_version(*facts.document, facts.document->versions[it->second]);
    }
  }
  // Reached when neither source gave a type, for example when the document does not list this
  // version.
  if (!branch_type) branch_type = std::string(history::branch_type_of(history::normalize_branch_id(row.branch_id)));
  out.branch_type = std::move(branch_type);
  return out;
}

}  // namespace kelvo::archive
