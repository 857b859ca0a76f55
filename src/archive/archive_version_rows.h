// Turning the archive's version rows into the version rows the interface shows, with
// what a row alone does not hold: the drive's registered name, the file's stable id
// and the type of the version's branch from the file's history document.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive_database.h"
#include "archive/archive_file_facts.h"
#include "archive/archive_records.h"
#include "history/location/stable_file_ids.h"
#include "history/records/history_command_records.h"
#include "history/records/local_history_document.h"

namespace kelvo::archive {

// Drive id -> the drive's trimmed name, for the registered drives whose name is not
// blank; empty when the registry cannot be loaded.
using DriveNameMap = std::map<std::string, std::string, std::less<>>;
DriveNameMap archive_drive_name_map(const std::filesystem::path& data_root);

// The registered name of a drive: the archive's stored name when it is not blank
// (trimmed), else the map's name, else none.
std::optional<std::string> archive_drive_name(const std::optional<std::string>& stored, std::string_view drive_id,
                                              const DriveNameMap& names);

// What mapping the rows of one query needs, looked up once per query: the drive names,
// the stable-id table and the folders that can hold history documents (each read on
// first need), and per file either the archive's facts of it (archive_file_facts.h:
// through `conn`, the query's own connection, where the archive can answer for the
// file) or else its history document (wherever it lies). Both give the same rows.
class ArchiveRowMapper {
 public:
  // Without a connection every file's document is read.
  explicit ArchiveRowMapper(std::filesystem::path data_root, ArchiveConnection* conn = nullptr);
  ~ArchiveRowMapper();
  ArchiveRowMapper(const ArchiveRowMapper&) = delete;
  ArchiveRowMapper& operator=(const ArchiveRowMapper&) = delete;

  // The version row of one archive row: reason label by the stored-label rule, tags
  // from the tags JSON (none when it does not read), risk detail when not blank, the
  // stored stable id or else the registered one, the drive name (archive_drive_name),
  // and the branch type of the version in its file's history document, else of its
  // stored branch id ("main" for none, "take" for "take/...", else "experiment").
  // Where the archive answers for the file, the branch type is archive_branch_type of
  // its facts: the same type, as the archive holds exactly the document's versions.
  history::LocalHistoryVersionRow map(const ArchiveVersionRow& row);

 private:
  struct FileFacts;
  FileFacts& facts_of(std::string_view drive_id, std::string_view file_name);

  std::filesystem::path data_root_;
  std::optional<ArchiveFactsReader> facts_reader_;
  DriveNameMap drive_names_;
  std::optional<history::CloudHistoryFileIds> stable_ids_;
  std::optional<std::vector<std::filesystem::path>> history_roots_;
  std::unordered_map<std::string, std::unique_ptr<FileFacts>> files_;
};

}  // namespace kelvo::archive
