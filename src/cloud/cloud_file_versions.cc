/*
 * Fetches one page of a file's cloud versions and, as a separate step, completes such rows from
 * the histories on disk. The fetch passes one request's answer through strict parsing, a typed row
 * list and a mapping per row, and the first failure ends it without a partial page. The merge
 * takes its rows by value, finds each one's local counterpart and fills only gaps, except that the
 * pin and the milestone mark hold when either side has them.
 */
#include "cloud/cloud_file_versions.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/record_kit/record_io.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_recent.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_session.h"
#include "history/documents/file_history.h"
#include "history/documents/file_key.h"
#include "history/index/recent_item_identity.h"
#include "history/location/cloud_version_mapping.h"
#include "history/location/stable_file_ids.h"

namespace kelvo::cloud {

namespace {

constexpr std::string_view kLabel = "cloud_history_file_versions";

using history::LocalHistoryVersion;
using history::RecentFileItem;

// What a local version lends the cloud row that stands for it.
void complete_from(RecentFileItem& row, const LocalHistoryVersion& local) {
  // The test is for empty, not blank, so a cloud note of one space is kept. Tags are borrowed as a
  // whole list or not at all; the two lists are never joined.
  if (row.note.empty()) row.note = local.note;
  if (row.tags.empty()) row.tags = local.tags;
  row.pinned = row.pinned || local.pinned;
  // The title is borrowed only together with the mark: a row that is already a milestone without a
  // title stays untitled even when the local version has one.
  if (!row.is_milestone && local.is_milestone) {
    row.is_milestone = true;
    if (!row.milestone_title && local.milestone_title) row.milestone_title = *local.milestone_title;
  }
  if (!row.branch_id && local.branch_id) row.branch_id = local.branch_id;
}

}  // namespace

Result<CloudFileVersionsPage> cloud_history_file_versions(const AppState& state, std::string_view stable_file_id,
                                                          uint32_t limit, const std::optional<std::string>& cursor) {
  auto credentials = cloud_history_credentials(state);
  if (!credentials.ok()) return std::move(credentials).take_failure();
  if (!credentials->has_value()) return failure("cloud_history_disabled");
  const std::string id = trimmed(stable_file_id);
  if (id.empty()) return failure("invalid_data");
  // A limit of 0 asks for 1 row and a limit of 500 for 200, so an odd limit is never an error.
  const uint32_t rows = std::clamp<uint32_t>(limit, 1, kFileVersionsMaxRows);
  std::string path = "files/" + url_query_value_encode(id) + "/versions?limit=" + std::to_string(rows);
  if (cursor) {
    const std::string c = trimmed(*cursor);
    if (!c.empty()) path += "&cursor=" + url_query_value_encode(c);
  }
  auto body = service_request(state, **credentials,
                              {"GET", std::move(path), {}, kFileVersionsAnswerCap, std::string(kLabel), false, {}});
  if (!body.ok()) return std::move(body).take_failure();
  auto parsed = parse_single_root(*body);
  if (!parsed.ok()) return failure(std::string(kLabel) + ": " + parsed.error());
  auto list = kit::read_json_value<CloudVersionRowListResponse>(*parsed);
  if (!list.ok()) return failure(std::string(kLabel) + ": " + list.error());
  CloudFileVersionsPage page;
  // The cursor is taken whatever the filter below drops, so a page can hold fewer items than asked
  // for, or none, and still have a successor. Callers must page by the cursor, not by the item
  // count.
  page.next_cursor = std::move(list->next_cursor);
  for (auto& row : list->items) {
    if (is_figma_version_row(row)) continue;
    auto item = history::map_cloud_versions_to_virtual_drive(state.root, std::move(row));
    if (!item.ok()) return failure(io_error_code(item.error()));
    page.items.push_back(std::move(*item));
  }
  return page;
}

std::vector<RecentFileItem> cloud_history_merge_version_rows(const AppState& state, std::vector<RecentFileItem> rows) {
  // One load per file; none for the cloud-only drive or a history that cannot be read.
  std::map<std::pair<std::string, std::string>, std::optional<std::vector<LocalHistoryVersion>>> loaded;
  for (auto& row : rows) {
    if (row.drive_id != history::kCloudHistoryServerDriveId) {
      auto key = std::make_pair(row.drive_id, row.file_name);
      auto it = loaded.find(key);
      if (it == loaded.end()) {
        auto history = history::FileHistory::open_for_read(state, row.drive_id, history::FileKey::of(row.file_name));
        // Stays empty when the history cannot be opened, and is stored like that too, so further
        // rows of the same file do not try to open it again.
        std::optional<std::vector<LocalHistoryVersion>> versions;
        if (history.ok()) versions = history->doc().versions;
        it = loaded.emplace(std::move(key), std::move(versions)).first;
      }
      if (it->second) {
        // A row without a cloud version id of its own is looked up by its row id instead. The
        // first local version that matches lends its values and the search stops.
        const std::string cloud_id = row.cloud_version_id.value_or(row.id);
        for (const auto& local : *it->second) {
          if (local.cloud_version_id.value_or("") == cloud_id || local.id == row.id) {
            complete_from(row, local);
            break;
          }
        }
      }
    }
    // Runs after the merge, so a local branch goes before the default. A branch that is present
    // but blank borrows nothing above and also becomes "main".
    if (!row.branch_id || trimmed(*row.branch_id).empty()) row.branch_id = "main";
  }
  history::recent_items_normalize(rows);
  return rows;
}

}  // namespace kelvo::cloud
