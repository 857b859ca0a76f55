// The cloud history's recent versions in the recent-files list: asked of the service
// (GET /v1/cloud-history/timeline/recent, min(max(n, 60), 200) rows, an 8 MiB answer),
// kept in Metadata/cloud_history_recent_cache.json after every good answer, read from
// there when the service cannot be reached, and joined with the local items without
// doubles. Installed as the store's history/hooks/cloud_recent_versions.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"
#include "history/hooks/cloud_recent_versions.h"
#include "history/records/cloud_timeline_version.h"
#include "history/records/recent_file_item.h"

namespace kelvo::cloud {

inline constexpr std::string_view kRecentCacheRel = "Metadata/cloud_history_recent_cache.json";
inline constexpr uint64_t kRecentCacheCap = 8388608;
inline constexpr size_t kRecentMinRows = 60;
inline constexpr size_t kRecentMaxRows = 200;

struct TimelineRecentCache {
  uint64_t synced_at_ms = 0;
  std::vector<history::RecentFileItem> items;
};

struct CloudVersionRowListResponse {
  std::vector<history::CloudTimelineVersionDto> items;
  std::optional<std::string> next_cursor;
};

// Whether a cloud row stands for a Figma snapshot or preview (its source, or a path of
// the stored snapshots), which the history lists leave out.
bool is_figma_version_row(const history::CloudTimelineVersionDto& row);

// The joined list: the cloud items first, then the local items no cloud item stands
// for (a shared identity key, or an automatic save of the same file with cloud ids
// that do not differ, byte lengths that do not differ and at most 15 s apart); sorted
// newest first and cut to `limit`.
std::vector<history::RecentFileItem> cloud_history_recent_cache_merge(std::vector<history::RecentFileItem> local,
                                                                      std::vector<history::RecentFileItem> cloud,
                                                                      size_t limit);

// The recent-files list with the cloud's recent versions joined in, the local items
// first completed from their histories (cloud_version_rows.h) (never fails: the
// cache or the local items alone when the service cannot be reached; a replaced
// session deletes the cache; the cloud history off leaves the cache alone).
std::vector<history::RecentFileItem> cloud_history_recent_now(const AppState& state,
                                                              std::vector<history::RecentFileItem> local,
                                                              size_t limit);

// One page of a file's cloud versions, in the service's order, Figma rows dropped,
// each row mapped onto its local file or the cloud-only drive, and the service's
// nextCursor.
struct CloudVersionPage {
  std::vector<history::RecentFileItem> items;
  std::optional<std::string> next_cursor;
};

// The largest page a file's version list asks for.
inline constexpr size_t kFileVersionsMaxRows = 200;

// GET files/<stable id>/versions?limit=<rows>[&cursor=<cursor>]: the id trimmed
// (blank: "invalid_data"), rows 1 for a limit of 0 else min(limit, 200), a cursor
// sent only when not blank (trimmed); both percent-encoded. The answer is read under
// 8 MiB, not cut to the rows asked for and not cached. Errors: "cloud_history_disabled"
// while off, the credentials', the send and answer errors, the 401 mapping,
// "cloud_history_file_versions_http_<status>…", "invalid_data" for a body that is no
// row list, a row's mapping error.
Result<CloudVersionPage> cloud_history_list_file_versions(const AppState& state, std::string_view stable_file_id,
                                                          size_t limit, std::optional<std::string_view> cursor);

class CloudRecent final : public history::CloudRecentVersions {
 public:
  std::vector<history::RecentFileItem> recent(const AppState& state, std::vector<history::RecentFileItem> local,
                                              size_t limit) override {
    return cloud_history_recent_now(state, std::move(local), limit);
  }
};

}  // namespace kelvo::cloud

namespace kelvo::kit {

template <>
struct RecordSpec<cloud::TimelineRecentCache> {
  using R = cloud::TimelineRecentCache;
  static constexpr std::string_view name = "TimelineRecentCache";
  static constexpr auto fields = std::tuple{
      field("syncedAtMs", &R::synced_at_ms).required(),
      field("items", &R::items).required(),
  };
};

template <>
struct RecordSpec<cloud::CloudVersionPage> {
  using R = cloud::CloudVersionPage;
  static constexpr std::string_view name = "CloudVersionPage";
  static constexpr auto fields = std::tuple{
      field("items", &R::items).required(),
      field("nextCursor", &R::next_cursor).required(),
  };
};

template <>
struct RecordSpec<cloud::CloudVersionRowListResponse> {
  using R = cloud::CloudVersionRowListResponse;
  static constexpr std::string_view name = "CloudVersionRowListResponse";
  static constexpr auto fields = std::tuple{
      field("items", &R::items).required(),
      field("nextCursor", &R::next_cursor),
  };
};

}  // namespace kelvo::kit
