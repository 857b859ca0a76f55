/*
 * Joins the cloud service's recent version rows into the local recent-files list, and lists one
 * file's cloud versions page by page. Both paths go through fetch_rows, which sends the request,
 * parses the row list, drops Figma rows and maps the rest to history rows. The recent list saves a
 * good answer to a cache file and reads that file back when a fetch fails, so its callers get a
 * list, not an error. The per-file listing returns its errors and does not touch the cache.
 */
#include "cloud/cloud_recent.h"

#include <algorithm>
#include <set>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/url_encoding.h"
#include "cloud/cloud_errors.h"
#include "cloud/cloud_requests.h"
#include "cloud/cloud_session.h"
#include "cloud/cloud_version_rows.h"
#include "core/data_paths.h"
#include "history/documents/internal_paths.h"
#include "history/index/recent_item_identity.h"
#include "history/location/cloud_version_mapping.h"

namespace kelvo::cloud {
namespace {

using history::RecentFileItem;
namespace fs = std::filesystem;

// An automatic save of the same file that the cloud item already stands for.
bool auto_save_twin(const RecentFileItem& local, const RecentFileItem& cloud) {
  if (local.drive_id != cloud.drive_id || local.file_name != cloud.file_name) return false;
  if (local.reason != "auto_saved" || cloud.reason != "auto_saved") return false;
  const auto a = history::recent_item_cloud_version_id(local);
  const auto b = history::recent_item_cloud_version_id(cloud);
  // Cloud ids can only rule a pair out when both sides have one; a local save that was never given
  // an id can still be a twin.
  if (a && b && *a != *b) return false;
  // A length of 0 counts as unknown, just like a missing one, so only two known, non-zero lengths
  // that differ rule the pair out.
  if (local.byte_length && cloud.byte_length && *local.byte_length != 0 && *cloud.byte_length != 0 &&
      *local.byte_length != *cloud.byte_length)
    return false;
  // The times are unsigned, so the smaller is taken from the larger: 1000 and 4000 give 3000 in
  // either order, where 1000 - 4000 would wrap to a huge gap.
  const uint64_t gap = local.timestamp_ms > cloud.timestamp_ms ? local.timestamp_ms - cloud.timestamp_ms
                                                               : cloud.timestamp_ms - local.timestamp_ms;
  return gap <= history::kAutoSaveTwinWindowMs;
}

std::optional<fs::path> cache_path(const AppState& state) {
  auto path = resolve_data_path(state.root, kRecentCacheRel);
  if (!path.ok()) return std::nullopt;
  return *path;
}

void delete_cache(const AppState& state) {
  if (auto path = cache_path(state)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// The cached items (at most `n`); a cache that is too large, empty or unreadable is
// deleted: it is only a cache.
std::vector<RecentFileItem> read_cache(const AppState& state, size_t n) {
  auto path = cache_path(state);
  if (!path) return {};
  auto bytes = read_file_capped_at(*path, kRecentCacheCap);
  if (!bytes.ok()) {
    // Only an oversized file is deleted here. Other read errors leave the file in place and just
    // yield no items for this call.
    if (io_error_code(bytes.error()) == "file_too_large") delete_cache(state);
    return {};
  }
  auto parsed = parse_single_root(*bytes);
  auto cache = parsed.ok() ? kit::read_json_value<TimelineRecentCache>(*parsed)
                           : Result<TimelineRecentCache, std::string>(failure(std::string("invalid_json")));
  if (bytes->empty() || !cache.ok()) {
    delete_cache(state);
    return {};
  }
  std::vector<RecentFileItem> items = std::move(cache->items);
  // The cut follows the stored order, which is the order the service answered in, since
  // cloud_history_recent_now saves the rows as fetched.
  if (items.size() > n) items.resize(n);
  history::recent_items_normalize(items);
  return items;
}

// GET a list of the service's version rows (`path` after the service root) as
// history rows, Figma rows dropped, with the answer's cursor.
Result<CloudVersionPage> fetch_rows(const AppState& state, const Credentials& credentials, std::string path,
                                    const char* label) {
  auto body = service_request(state, credentials, {"GET", std::move(path), {}, kRecentCacheCap, label, false, {}});
  if (!body.ok()) return std::move(body).take_failure();
  auto parsed = parse_single_root(*body);
  if (!parsed.ok()) return failure("invalid_data");
  auto list = kit::read_json_value<CloudVersionRowListResponse>(*parsed);
  if (!list.ok()) return failure("invalid_data");
  CloudVersionPage page;
  for (auto& row : list->items) {
    // The Figma test must come before the mapping, which takes the row by move. Dropped rows are
    // not replaced, so a page can be shorter than asked for, or even empty, while next_cursor
    // still points onwards.
    if (is_figma_version_row(row)) continue;
    auto item = history::map_cloud_versions_to_virtual_drive(state.root, std::move(row));
    // One row that cannot be mapped fails the whole page; no partial list is returned.
    if (!item.ok()) return failure(io_error_code(item.error()));
    page.items.push_back(std::move(*item));
  }
  page.next_cursor = std::move(list->next_cursor);
  return page;
}

// GET the service's recent rows as history rows.
Result<std::vector<RecentFileItem>> fetch_recent(const AppState& state, const Credentials& credentials, size_t rows) {
  auto page = fetch_rows(state, credentials, "timeline/recent?limit=" + std::to_string(rows), "cloud_history_recent");
  if (!page.ok()) return std::move(page).take_failure();
  return std::move(page->items);
}

// Used when no cloud rows take part. It keeps the given order and does not sort, so `local` must
// already have its wanted items in front.
std::vector<RecentFileItem> first(std::vector<RecentFileItem> items, size_t limit) {
  if (items.size() > limit) items.resize(limit);
  history::recent_items_normalize(items);
  return items;
}

}  // namespace

bool is_figma_version_row(const history::CloudTimelineVersionDto& row) {
  const std::string reason = trimmed(row.reason);
  if (reason == "figma_snapshot" || reason == "figma_preview") return true;
  if (row.relative_path && history::is_figma_snapshot_path(*row.relative_path)) return true;
  // Either field may be missing; a row with neither a telling reason nor a snapshot path in one of
  // them is kept.
  return row.display_name && history::is_figma_snapshot_path(*row.display_name);
}

std::vector<RecentFileItem> cloud_history_recent_cache_merge(std::vector<RecentFileItem> local,
                                                             std::vector<RecentFileItem> cloud, size_t limit) {
  const std::set<std::string> keys = history::recent_items_key_set(cloud);
  // Copied, not moved: the twin search below still reads `cloud` for each local item.
  std::vector<RecentFileItem> joined = cloud;
  for (auto& item : local) {
    bool stood_for = false;
    // One shared key is enough. The keys come from the cloud items alone, so local items are not
    // checked against each other here.
    for (const auto& key : history::recent_item_keys(item)) stood_for = stood_for || keys.count(key) > 0;
    // The pairwise search runs only for items whose keys matched nothing, and stops at the first
    // twin.
    for (size_t i = 0; !stood_for && i < cloud.size(); ++i) stood_for = auto_save_twin(item, cloud[i]);
    if (!stood_for) joined.push_back(std::move(item));
  }
  // Sorting has to come before the cut, or newer local items at the back would be lost. With limit
  // 2, cloud times 50 and 10 and a local 30, the result is 50 and 30.
  history::recent_items_sort(joined);
  if (joined.size() > limit) joined.resize(limit);
  return joined;
}

std::vector<RecentFileItem> cloud_history_recent_now(const AppState& state, std::vector<RecentFileItem> local,
                                                     size_t limit) {
  auto creds = cloud_history_credentials(state);
  // Missing credentials and a switched-off cloud history end alike: local rows only, with the
  // cache neither read nor deleted.
  if (!creds.ok() || !creds->has_value()) return first(std::move(local), limit);
  // The local rows say what their histories know (cloud ids, branches, marks) before
  // the cloud's rows are matched against them.
  local = cloud_history_merge_version_rows(state, std::move(local));
  // A limit of 10 gives n = 60 and asks for 60 rows; a limit of 500 gives n = 500 but asks for
  // 200. The merge makes the final cut to `limit`.
  const size_t n = std::max(limit, kRecentMinRows);
  auto fetched = fetch_recent(state, **creds, std::min(n, kRecentMaxRows));
  if (!fetched.ok()) {
    // The cached rows are dropped with the replaced session; after any other error they stand in
    // for the service's answer.
    if (fetched.error() == "cloud_history_session_replaced") {
      delete_cache(state);
      return first(std::move(local), limit);
    }
    auto merged = cloud_history_recent_cache_merge(std::move(local), read_cache(state, n), limit);
    history::recent_items_normalize(merged);
    return merged;
  }
  // The rows are saved before the merge because the merge takes them by move. They are stored as
  // fetched, without local items, and a failed write is ignored so that the list is still
  // returned.
  if (auto path = cache_path(state)) {
    const uint64_t now = state.services && state.services->clock ? unix_ms_from(state.services->clock->wall_now())
                                                                 : unix_ms_from(std::chrono::system_clock::now());
    (void)write_file_atomic_at(*path, kit::to_json_pretty(TimelineRecentCache{now, *fetched}));
  }
  auto merged = cloud_history_recent_cache_merge(std::move(local), std::move(*fetched), limit);
  history::recent_items_normalize(merged);
  return merged;
}

Result<CloudVersionPage> cloud_history_list_file_versions(const AppState& state, std::string_view stable_file_id,
                                                          size_t limit, std::optional<std::string_view> cursor) {
  auto creds = cloud_history_credentials(state);
  if (!creds.ok()) return std::move(creds).take_failure();
  // Unlike the recent list, which falls back to local rows, a caller asking for cloud versions is
  // told that the feature is off.
  if (!creds->has_value()) return failure("cloud_history_disabled");
  const std::string id = trimmed(stable_file_id);
  if (id.empty()) return failure("invalid_data");
  const size_t rows = limit == 0 ? 1 : std::min(limit, kFileVersionsMaxRows);
  std::string path = "files/" + url_path_segment_encode(id) + "/versions?limit=" + std::to_string(rows);
  if (cursor) {
    // A blank cursor is left out altogether, which asks for the first page.
    const std::string after = trimmed(*cursor);
    if (!after.empty()) path += "&cursor=" + url_path_segment_encode(after);
  }
  return fetch_rows(state, **creds, std::move(path), "cloud_history_file_versions");
}

}  // namespace kelvo::cloud
