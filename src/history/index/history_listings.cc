/*
 * Walks the history documents on disk to list side branches and orphaned AutoRecover versions, and
 * summarises the history of a single file. The two listings go from pool roots through drive
 * folders and file folders to history.json, then sort their rows newest first and cut them to the
 * limit. They apply the limit differently: the branch walk stops once it has enough rows, while
 * the orphan walk gathers every match before cutting. A folder that cannot be listed fails either
 * listing, but the existence check passes over it. The summary does not walk; it loads its
 * document through the application state.
 */
#include "history/index/history_listings.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "base/sub_folders.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_get.h"
#include "history/documents/document_load.h"
#include "history/documents/document_normalize.h"
#include "history/documents/internal_paths.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/save_reasons.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_lookups.h"

namespace kelvo::history {

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();

// Saturates: a count at 4294967295 stays there instead of wrapping to 0.
uint32_t count_up(uint32_t count) { return count == kCountMax ? count : count + 1; }

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The trimmed text, or none when absent or blank.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::map<std::string, std::string> drive_names(const fs::path& data_root) {
  std::map<std::string, std::string> names;
  auto drives = load_drives(data_root);
  // A registry that cannot be loaded gives an empty map, so rows go out without a drive name and
  // the listing still succeeds.
  if (!drives.ok()) return names;
  for (const Drive& drive : *drives) names.emplace(drive.id, drive.name);
  return names;
}

// The row of `branch`, or none when it is not listed.
std::optional<LocalHistoryBranchRow> branch_row(const LocalHistory& doc, const LocalHistoryBranch& branch,
                                                const std::optional<std::string>& drive_name) {
  // Later comparisons use this normalised form, on the versions' side too, so differently written
  // ids of one branch still match.
  const std::string id = normalize_branch_id(branch.branch_id);
  if (id == "main") return std::nullopt;
  std::string type = trimmed(branch.branch_type);
  // The stored type wins; the type implied by the id is used only when the stored one is blank. A
  // stored type that is neither of the two accepted words drops the branch, whatever its id
  // implies.
  if (type.empty()) type = std::string(branch_type_of(id));
  if (type != "take" && type != "experiment") return std::nullopt;
  std::optional<std::string> head = non_blank(branch.head_version_id);
  if (!head) head = branch_head_version_id(doc, id);
  if (!head) return std::nullopt;

  LocalHistoryBranchRow row;
  row.drive_id = doc.drive_id;
  row.drive_name = drive_name;
  row.file_name = doc.file_name;
  row.branch_id = id;
  row.branch_type = type;
  row.title = non_blank(branch.title);
  row.head_version_id = *head;
  // When no version carries the head id, the row is still listed with its default timestamp, which
  // places it after dated rows.
  for (const LocalHistoryVersion& v : doc.versions) {
    if (v.id == *head) {
      row.head_timestamp_ms = v.timestamp_ms;
      break;
    }
  }
  for (const LocalHistoryVersion& v : doc.versions) {
    if (normalize_branch_id(v.branch_id) == id) row.version_count = count_up(row.version_count);
  }
  const std::optional<std::string> base = non_blank(branch.base_version_id);
  // The stored head is read again because the head in the row may have been derived, and a derived
  // head must not make the branch pending. With base "v1" and stored head "v1" the branch is
  // pending even if it has versions; with base "v1", no stored head and a derived head "v1", it is
  // pending only when it has no versions.
  const std::optional<std::string> stored_head = non_blank(branch.head_version_id);
  row.pending = row.version_count == 0 || (base && stored_head && *base == *stored_head);
  row.active = false;
  return row;
}

template <class T>
std::optional<T> unboxed(const kit::OptionalBox<T>& box) {
  // An empty box becomes an empty optional; otherwise the value is copied, so the row does not
  // depend on the document's lifetime.
  if (!box) return std::nullopt;
  return *box;
}

// The listing row of one version of `doc`.
LocalHistoryVersionRow orphan_version_row(const LocalHistory& doc, const LocalHistoryVersion& v) {
  LocalHistoryVersionRow row;
  row.drive_id = doc.drive_id;
  row.file_name = doc.file_name;
  row.version_id = v.id;
  row.timestamp_ms = v.timestamp_ms;
  row.saved_at_ms = v.saved_at_ms;
  row.size_bytes = v.size_bytes;
  row.thumb_rel = v.thumb_rel;
  row.snapshot_rel = v.snapshot_rel;
  row.reason = v.reason;
  row.reason_label = reason_label_or_default(v.reason, v.reason_label);
  if (!is_blank(v.risk_detail)) row.risk_detail = trimmed(v.risk_detail);
  row.note = v.note;
  row.tags = v.tags;
  row.cloud_version_id = unboxed(v.cloud_version_id);
  row.branch_id = v.branch_id;
  row.branch_type = branch_type_of_version(doc, v);
  // The document's own answer comes first; the type implied by the normalised id fills in only
  // when there is none, so the row always has a type.
  if (!row.branch_type) row.branch_type = std::string(branch_type_of(normalize_branch_id(v.branch_id)));
  row.summary = unboxed(v.summary);
  row.milestone_title = unboxed(v.milestone_title);
  row.is_milestone = v.is_milestone;
  row.pinned = v.pinned;
  row.source = unboxed(v.source);
  row.storage_pool_id = unboxed(v.storage_pool_id);
  return row;
}

}  // namespace

bool version_is_restorable(const LocalHistoryVersion& v, bool webdav) {
  if (!is_blank(v.snapshot_rel)) return true;
  if (v.cloud_version_id && !is_blank(*v.cloud_version_id)) return true;
  // An exact match: a version without a source does not count as from the cloud. On a WebDAV
  // drive, a version of 10 bytes with no snapshot or cloud id is restorable when its source is
  // absent, but not when it is "cloud".
  const bool from_cloud = v.source && *v.source == "cloud";
  return !from_cloud && webdav && v.size_bytes != 0;
}

IoResult<std::vector<LocalHistoryBranchRow>> list_all_local_branches(const fs::path& data_root, uint32_t limit) {
  // Keeps the bound between 1 and the maximum: 0 gives 1, 50 stays 50 and 5000 gives 2000.
  const size_t wanted = limit == 0 ? 1 : std::min(limit, kBranchListingMax);
  std::vector<LocalHistoryBranchRow> rows;
  const std::vector<fs::path> roots = all_storage_pool_roots(data_root);
  if (roots.empty()) return rows;
  const std::map<std::string, std::string> names = drive_names(data_root);

  // Collects rows until `wanted` are found; the listing errors end it.
  auto collect = [&]() -> IoStatus {
    for (const fs::path& root : roots) {
      auto drive_folders = list_sub_folders(root);
      if (!drive_folders.ok()) return std::move(drive_folders).take_failure();
      for (const fs::path& drive_folder : *drive_folders) {
        auto file_folders = list_sub_folder_names(drive_folder);
        if (!file_folders.ok()) return std::move(file_folders).take_failure();
        for (const std::string_view file_folder_name : *file_folders) {
          const fs::path file_folder = drive_folder / file_folder_name;
          auto doc = local_history_read_abs(file_folder / "history.json");
          if (!doc.ok()) continue;
          // Must come before the branches are read, since the rows are built from the normalised
          // branches and versions. Only the loaded copy is changed; nothing is written back.
          local_history_normalize(*doc);
          std::optional<std::string> drive_name;
          if (auto it = names.find(doc->drive_id); it != names.end()) drive_name = non_blank(it->second);
          for (const LocalHistoryBranch& branch : doc->branches) {
            // Returning success from the lambda leaves all the nested loops at once. The rows kept
            // are therefore the first ones met, and sorting comes after: with a limit of 2 and
            // heads at times 10, 20 and 30 met in that order, the answer is 20, then 10.
            if (rows.size() >= wanted) return {};
            if (auto row = branch_row(*doc, branch, drive_name)) rows.push_back(std::move(*row));
          }
        }
      }
    }
    return {};
  };
  if (IoStatus collected = collect(); !collected.ok()) return std::move(collected).take_failure();
  std::stable_sort(rows.begin(), rows.end(), [](const LocalHistoryBranchRow& a, const LocalHistoryBranchRow& b) {
    return a.head_timestamp_ms > b.head_timestamp_ms;
  });
  if (rows.size() > wanted) rows.resize(wanted);
  return rows;
}

IoResult<std::vector<LocalHistoryVersionRow>> list_adobe_autorecover_orphan_versions(const fs::path& data_root,
                                                                                    uint32_t limit) {
  const size_t wanted = limit == 0 ? 1 : std::min(limit, kAutoRecoverOrphanListingMax);
  std::vector<LocalHistoryVersionRow> rows;
  const std::vector<fs::path> roots = all_storage_pool_roots(data_root);
  if (roots.empty()) return rows;
  const std::map<std::string, std::string> names = drive_names(data_root);
  // Shared by all roots, so when several pools hold the same version the first copy met supplies
  // the row.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const fs::path& root : roots) {
    auto drive_folders = list_sub_folders(root);
    if (!drive_folders.ok()) return std::move(drive_folders).take_failure();
    for (const fs::path& drive_folder : *drive_folders) {
      auto file_folders = list_sub_folder_names(drive_folder);
      if (!file_folders.ok()) return std::move(file_folders).take_failure();
      for (const std::string_view file_folder_name : *file_folders) {
        const fs::path file_folder = drive_folder / file_folder_name;
        auto doc = local_history_read_abs(file_folder / "history.json");
        if (!doc.ok()) continue;
        if (is_internal_history_path(doc->file_name) || is_figma_snapshot_path(doc->file_name)) continue;
        std::optional<std::string> drive_name;
        if (auto it = names.find(doc->drive_id); it != names.end()) drive_name = non_blank(it->second);
        // The outer level says whether the lookup was made, the inner one whether it found an id,
        // so a file without an id is not looked up again. A document with no matching version
        // costs no lookup.
        std::optional<std::optional<std::string>> stable_id;  // looked up once per document
        for (const LocalHistoryVersion& v : doc->versions) {
          if (trim_unicode_whitespace(v.reason) != "adobe_autorecover_orphan") continue;
          // Tested after the reason, so only matching versions enter the set; a copy with another
          // reason does not block a later match.
          if (!seen.emplace(doc->drive_id, doc->file_name, v.id).second) continue;
          if (!stable_id) stable_id = stable_file_id_get(data_root, doc->drive_id, doc->file_name);
          LocalHistoryVersionRow row = orphan_version_row(*doc, v);
          row.drive_name = drive_name;
          row.stable_file_id = *stable_id;
          rows.push_back(std::move(row));
        }
      }
    }
  }
  // Every match is in the list by now, so the cut below keeps the newest across all pools, at the
  // cost of holding them all in memory first.
  std::stable_sort(rows.begin(), rows.end(), [](const LocalHistoryVersionRow& a, const LocalHistoryVersionRow& b) {
    return a.timestamp_ms > b.timestamp_ms;
  });
  if (rows.size() > wanted) rows.resize(wanted);
  return rows;
}

bool adobe_autorecover_orphans_exist(const fs::path& data_root) {
  for (const fs::path& root : all_storage_pool_roots(data_root)) {
    auto drive_folders = list_sub_folders(root);
    // Skips instead of failing, unlike the listings, so false means only that no match was found
    // in what could be read.
    if (!drive_folders.ok()) continue;
    for (const fs::path& drive_folder : *drive_folders) {
      auto file_folders = list_sub_folder_names(drive_folder);
      if (!file_folders.ok()) continue;
      for (const std::string_view file_folder_name : *file_folders) {
        const fs::path file_folder = drive_folder / file_folder_name;
        auto doc = local_history_read_abs(file_folder / "history.json");
        if (!doc.ok()) continue;
        for (const LocalHistoryVersion& v : doc->versions) {
          // No file name is filtered out here, so this can be true while the orphan listing, which
          // leaves out internal and Figma snapshot paths, has no rows.
          if (trim_unicode_whitespace(v.reason) == "adobe_autorecover_orphan") return true;
        }
      }
    }
  }
  return false;
}

IoResult<LocalHistoryFileSummaryRecord> local_history_file_summary(const AppState& state, std::string_view drive_id,
                                                                   std::string_view file_name) {
  auto doc = local_history_get(state, drive_id, file_name,
                               {.backfill_from_index = false, .resolve_pool_refs = true, .fold_near_duplicates = true});
  if (!doc.ok()) return std::move(doc).take_failure();
  // Asked once before the loop, since the answer depends on the drive and not on the version.
  const bool webdav = drive_is_webdav(state.root, drive_id);
  LocalHistoryFileSummaryRecord summary;
  summary.drive_id = std::string(drive_id);
  summary.file_name = std::string(file_name);
  // The minimum is taken at full width before narrowing; a size of 4294967296 cast directly would
  // become 0.
  summary.version_count = static_cast<uint32_t>(std::min<size_t>(doc->versions.size(), kCountMax));
  // Every restorable version counts, however early pins and notes are found.
  for (const LocalHistoryVersion& v : doc->versions) {
    if (version_is_restorable(v, webdav)) summary.restorable_count = count_up(summary.restorable_count);
    if (v.pinned) summary.has_pinned = true;
    if (!is_blank(v.note)) summary.has_note = true;
  }
  return summary;
}

}  // namespace kelvo::history
