// The work behind GET "/kelvon-host/v1/local-history": the document's versions of
// every branch, newest first, one compact row each, at most `limit` rows built.
// Takes no I/O lock and needs none: the history loader takes the file's lock stripe
// for what it writes back.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo {

inline constexpr uint32_t kHostHistoryDefaultLimit = 100;
inline constexpr uint32_t kHostHistoryMaxLimit = 400;

// The route's limit: absent 100, 0 becomes 1, above 400 becomes 400.
uint32_t host_history_limit(std::optional<uint32_t> requested);

// The first `limit` of `sorted` as rows of thirteen members (absent ones null).
nlohmann::json host_version_rows(std::span<const history::LocalHistoryVersion* const> sorted, uint32_t limit);

// The reply object: the history loaded for use (index entries merged, references
// resolved through the pools), its versions ordered by timestampMs, largest first,
// equal ones as the history lists them (only references are sorted); "activeBranchId",
// "driveId" and "fileName" from the loaded document. The loader's error code.
Result<nlohmann::json> host_local_history_body(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name, uint32_t limit);

}  // namespace kelvo
