// One page of a file's versions as the cloud history holds them, and those rows
// completed from the file's local history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/recent_file_item.h"

namespace kelvo::cloud {

inline constexpr uint32_t kFileVersionsMaxRows = 200;
inline constexpr uint64_t kFileVersionsAnswerCap = 8388608;

struct CloudFileVersionsPage {
  std::vector<history::RecentFileItem> items;
  std::optional<std::string> next_cursor;
};

// GET /v1/cloud-history/files/<id>/versions?limit=<n>[&cursor=<c>] ("cloud_history_
// file_versions"): the id trimmed (blank: "invalid_data"), the limit raised to 1 and
// cut to 200, a cursor trimmed and sent when not blank, both percent-encoded; an
// answer of at most 8 MiB. Rows of Figma snapshots and previews are dropped; every
// other row is a history row (map_cloud_versions_to_virtual_drive). Errors:
// "cloud_history_disabled", the credentials', the send's, the 401 mapping,
// "cloud_history_file_versions_http_<n>…", "cloud_history_file_versions: <reason>" for an
// answer that is no version list. Blocking; takes no lock.
Result<CloudFileVersionsPage> cloud_history_file_versions(const AppState& state, std::string_view stable_file_id,
                                                          uint32_t limit, const std::optional<std::string>& cursor);

// The rows completed from their files' local histories (each loaded once; a row of a
// file whose history cannot be read stays as it came): a local version with the row's
// cloud version id lends its note, tags, pin, milestone and branch where the row has
// none; a row without a branch is on "main"; branch types and reason labels filled in
// (recent_items_normalize). Never fails. Reads only: the caller holds the I/O lock.
std::vector<history::RecentFileItem> cloud_history_merge_version_rows(const AppState& state,
                                                                      std::vector<history::RecentFileItem> rows);

}  // namespace kelvo::cloud

namespace kelvo::kit {

template <>
struct RecordSpec<cloud::CloudFileVersionsPage> {
  using R = cloud::CloudFileVersionsPage;
  static constexpr std::string_view name = "CloudFileVersionsPage";
  static constexpr auto fields = std::tuple{
      field("items", &R::items).required(),
      field("nextCursor", &R::next_cursor).required(),
  };
};

}  // namespace kelvo::kit
