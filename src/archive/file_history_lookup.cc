/*
 * Finds a tracked file's history document by trying the usual load first and then searching the
 * given history folders for one that carries the file's exact keys. The paths the load has already
 * read are gathered first, so the search passes over them. Failures on the way lead to the next
 * candidate, and the caller sees just a document or none.
 */
#include "archive/file_history_lookup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/data_paths.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::archive {

std::optional<history::LocalHistory> resolve_archive_file_history_path(const std::filesystem::path& data_root,
                                                                       std::string_view drive_id,
                                                                       std::string_view file_name) {
  return resolve_archive_file_history_path(data_root, history::history_local_roots_with_recovery(data_root), drive_id,
                                           file_name);
}

std::optional<history::LocalHistory> resolve_archive_file_history_path(
    const std::filesystem::path& data_root, const std::vector<std::filesystem::path>& history_roots,
    std::string_view drive_id, std::string_view file_name) {
  auto loaded = history::local_history_load(data_root, drive_id, file_name);
  if (loaded.ok()) return std::move(loaded).value();
  // What the load read is not read again: a document there that is not the file's by
  // its key is not the file's by its exact names either. A missing document had the
  // load look at every path form; another failure ended it at the current path.
  std::vector<std::filesystem::path> read;
  std::vector<std::string> read_rels{history::local_history_rel_path(drive_id, file_name)};
  if (history::local_history_is_absent(loaded.error())) {
    read_rels.push_back(history::local_history_unsuffixed_rel_path(drive_id, file_name));
    read_rels.push_back(history::local_history_legacy_rel_path(drive_id, file_name));
  }
  // A path that does not resolve is left out of `read`; at worst the search below reads that place
  // once more.
  for (const auto& rel : read_rels) {
    if (auto path = resolve_data_path(data_root, rel); path.ok()) read.push_back(std::move(path).value());
  }
  const std::string drive_segment = history::drive_path_segment(drive_id);
  std::vector<std::string> file_segments{history::sanitize_file_path_segment(file_name)};
  // The older segments can equal the current one or each other, and a repeat would read the same
  // path twice. `older` is a copy of the list's element, so it can be moved from.
  for (std::string older : {history::unsuffixed_file_path_segment(file_name),
                            history::legacy_file_path_segment(file_name)}) {
    if (std::find(file_segments.begin(), file_segments.end(), older) == file_segments.end()) {
      file_segments.push_back(std::move(older));
    }
  }
  // The folder order outranks the segment order: a legacy segment in the first folder is taken
  // before a current segment in the second.
  for (const auto& root : history_roots) {
    for (const auto& segment : file_segments) {
      const std::filesystem::path path = root / drive_segment / segment / "history.json";
      if (std::find(read.begin(), read.end(), path) != read.end()) continue;
      auto doc = history::local_history_read_abs(path);
      // The path alone does not decide: the document's own drive id and file name must both match,
      // else the search goes on.
      if (doc.ok() && doc->drive_id == drive_id && doc->file_name == file_name) return std::move(doc).value();
    }
  }
  return std::nullopt;
}

}  // namespace kelvo::archive
