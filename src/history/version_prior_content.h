// The bytes of one stored version, for comparing it with its neighbours and for the
// parent content of a new delta version.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"

namespace kelvo::history {

// Largest version content read for a comparison.
inline constexpr uint64_t kPriorContentCap = 67108864;

// The content of `version` (a version of `doc`): from its stored snapshot or delta
// through the pools (at most 64 MiB), or, without a stored snapshot, downloaded from
// the cloud history by its cloud version id (else its id) into a temporary file that
// is deleted afterwards. None when nothing non-empty can be had. Never fails.
std::optional<std::string> fetch_cloud_parent_prior(const AppState& state, const HistoryStoragePoolsConfig& config,
                                                    const LocalHistory& doc, std::string_view drive_id,
                                                    std::string_view file_name, const LocalHistoryVersion& version);

}  // namespace kelvo::history
