/*
 * Finds the file behind a stored history path and loads a file's history or its newest version.
 * The two loaders open the document by drive and file key, and treat a failed open like a document
 * that does not exist: one answers with a fresh document, the other with none. Both versions of
 * latest_history_version share the same choice over the loaded list.
 */
#include "previews/history_document_helpers.h"

#include "base/utf8.h"
#include "history/documents/document_paths.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pool_resolution.h"

namespace kelvo::previews {
namespace {

constexpr std::string_view kStagingPrefix = "Metadata/cloud_upload_staging";

// Only the start is cut; trailing white space stays. The offset is found by subtracting pointers,
// which relies on the trimmed view pointing into text itself.
std::string_view trim_leading_whitespace(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return trimmed;
  return text.substr(size_t(trimmed.data() - text.data()));
}

}  // namespace

IoResult<std::filesystem::path> resolve_history_rel_path(const std::filesystem::path& data_root,
                                                         const history::HistoryStoragePoolsConfig& pools,
                                                         std::string_view rel,
                                                         const std::optional<std::string>& pool_id) {
  if (trim_leading_whitespace(rel).starts_with(kStagingPrefix)) {
    return history::history_rel_to_abs(data_root, trim_unicode_whitespace(rel));
  }
  // Here rel is passed on as it came, untrimmed, unlike the staging case above.
  return history::history_rel_to_abs(history::storage_pool_root(data_root, pools, pool_id), rel);
}

history::LocalHistory open_file_history(const AppState& state, std::string_view drive_id,
                                        std::string_view file_name) {
  auto opened = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
  if (opened.ok() && opened->existed()) return opened->doc();
  history::LocalHistory fresh;
  fresh.v = 1;
  fresh.drive_id = std::string(drive_id);
  fresh.file_name = std::string(file_name);
  fresh.active_branch_id = "main";
  return fresh;
}

std::optional<history::LocalHistoryVersion> latest_history_version(const history::LocalHistory& doc) {
  if (doc.versions.empty()) return std::nullopt;
  // The list need not be sorted, so it is scanned in full. With timestamps 5, 9, 9, 7 the third
  // version wins, as >= lets a later equal replace an earlier one.
  const history::LocalHistoryVersion* latest = &doc.versions.front();
  for (const auto& version : doc.versions)
    if (version.timestamp_ms >= latest->timestamp_ms) latest = &version;
  return *latest;
}

std::optional<history::LocalHistoryVersion> latest_history_version(const AppState& state, std::string_view drive_id,
                                                                   std::string_view file_name) {
  auto opened = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
  if (!opened.ok() || !opened->existed()) return std::nullopt;
  return latest_history_version(opened->doc());
}

}  // namespace kelvo::previews
