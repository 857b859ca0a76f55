/*
 * Completes version rows from the local history, one at a time and in place. A row takes its
 * file's facts from a map that lives for the call, is matched to a local version by id or by cloud
 * id, merged with it, and then given its remaining defaults. The match comes before the row's
 * cloud id is replaced, since the old one may be what finds the version. The branch type comes
 * after the merge, which may have just filled in the branch id it is worked out from.
 */
#include "cloud/cloud_version_rows.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "history/branches/branch_ids.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/location/stable_file_ids.h"
#include "history/versions/save_reasons.h"

namespace kelvo::cloud {
namespace {

using history::LocalHistoryBranch;
using history::LocalHistoryVersion;
using history::RecentFileItem;

// What one call knows of a file.
struct FileFacts {
  history::LocalHistoryVersions versions;
  // Positions in versions rather than pointers, so they stay right when the facts are copied or
  // moved.
  std::map<std::string, size_t> by_id;
  std::vector<LocalHistoryBranch> branches;
  std::optional<std::string> stable_file_id;
};

// A history that does not open leaves versions and branches empty; the stable id is looked up
// either way.
FileFacts load_facts(const AppState& state, const std::string& drive_id, const std::string& file_name) {
  FileFacts facts;
  auto history = history::FileHistory::open_for_read(state, drive_id, history::FileKey::of(file_name));
  if (history.ok()) {
    facts.versions = history->doc().versions;
    facts.branches = history->doc().branches;
    // emplace keeps the first entry, so of two versions with one id the earlier in the list is
    // found.
    for (size_t i = 0; i < facts.versions.size(); ++i) facts.by_id.emplace(facts.versions[i].id, i);
  }
  facts.stable_file_id = history::stable_file_id_get(state.root, drive_id, file_name);
  return facts;
}

template <typename Text>
std::optional<std::string> non_blank(const Text& text) {
  if (!text.has_value() || is_blank(*text)) return std::nullopt;
  return std::string(*text);
}

bool blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

void merge_from(RecentFileItem& row, const LocalHistoryVersion& v) {
  row.pinned = row.pinned || v.pinned;
  row.is_milestone = row.is_milestone || v.is_milestone;
  if (!row.semantic_mode && v.semantic_mode) row.semantic_mode = *v.semantic_mode;
  if (!row.semantic_operations && v.semantic_operations.has_value()) row.semantic_operations = *v.semantic_operations;
  if (blank(row.milestone_title)) row.milestone_title = non_blank(v.milestone_title);
  // The fallback is the version's milestone title, not the row's. With a blank row summary, a
  // version summary of " " and a version title of "Draft 2", the row's summary becomes "Draft 2".
  if (blank(row.summary)) {
    row.summary = non_blank(v.summary);
    if (!row.summary) row.summary = non_blank(v.milestone_title);
  }
  if (blank(row.branch_id)) row.branch_id = non_blank(v.branch_id);
  if (blank(row.commit_kind)) row.commit_kind = non_blank(v.commit_kind);
  if (row.parent_ids.empty() && !v.parent_ids.empty()) row.parent_ids = v.parent_ids;
  if (!row.byte_length && v.size_bytes != 0) row.byte_length = v.size_bytes;
  if (!row.storage_pool_id && v.storage_pool_id.has_value()) row.storage_pool_id = *v.storage_pool_id;
}

// The first branch with the row's normalised id decides. If its type is blank, the answer comes
// from the id at once, and the row's own type is used only when no branch matches.
std::string branch_type_for(const RecentFileItem& row, const std::vector<LocalHistoryBranch>& branches) {
  const std::string wanted = history::normalize_branch_id(row.branch_id);
  for (const auto& branch : branches) {
    if (history::normalize_branch_id(branch.branch_id) != wanted) continue;
    if (!is_blank(branch.branch_type)) return trimmed(branch.branch_type);
    return std::string(history::branch_type_of(wanted));
  }
  if (row.branch_type && !is_blank(*row.branch_type)) return trimmed(*row.branch_type);
  return std::string(history::branch_type_of(wanted));
}

}  // namespace

std::vector<RecentFileItem> cloud_history_merge_version_rows(const AppState& state, std::vector<RecentFileItem> rows) {
  std::map<std::pair<std::string, std::string>, FileFacts> files;
  for (RecentFileItem& row : rows) {
    auto key = std::make_pair(row.drive_id, row.file_name);
    auto known = files.find(key);
    if (known == files.end()) known = files.emplace(key, load_facts(state, row.drive_id, row.file_name)).first;
    const FileFacts& facts = known->second;

    if (!row.source) row.source = "local";
    row.stable_file_id = facts.stable_file_id;
    const LocalHistoryVersion* found = nullptr;
    bool by_id = false;
    if (auto at = facts.by_id.find(row.id); at != facts.by_id.end()) {
      found = &facts.versions[at->second];
      by_id = true;
    } else if (row.cloud_version_id && !row.cloud_version_id->empty()) {
      for (const auto& v : facts.versions) {
        if ((v.cloud_version_id.has_value() && *v.cloud_version_id == *row.cloud_version_id) ||
            v.id == *row.cloud_version_id) {
          found = &v;
          break;
        }
      }
    }
    // Only a match by id may change the cloud id: a version without one clears it, but a source
    // already set on the row stays. A row matched through its cloud id keeps that id.
    if (found && by_id) {
      row.cloud_version_id = found->cloud_version_id.has_value() ? std::optional<std::string>(*found->cloud_version_id)
                                                                 : std::nullopt;
      if (row.cloud_version_id) row.source = "cloud";
    }
    if (found) merge_from(row, *found);
    if (!row.storage) row.storage = history::RecentItemStorage{"local", std::nullopt, std::nullopt};
    row.branch_type = branch_type_for(row, facts.branches);
    row.reason_label = history::reason_label_or_default(row.reason, row.reason_label);
  }
  return rows;
}

}  // namespace kelvo::cloud
