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

// The content of `version` (a version of `doc`): with a stored snapshot path, its
// location resolved in `doc` (resolve_version_snapshot; none for an unknown id and the
// Live Guard slot) and read with version_read_content (at most 64 MiB, the cloud copy
// as the fall-back); without one, downloaded from the cloud history by its cloud
// version id (else its trimmed id; none without a download when that is blank) into a
// fresh "kelvo-delta-prior-XXXXXX" of the private temporary folder, read and deleted.
// A failed download, or one over 64 MiB, writes one "[history_store] cloud parent
// prior download failed id=..." line to standard error. None when nothing non-empty can be
// had. Never fails.
std::optional<std::string> fetch_cloud_parent_prior(const AppState& state, const HistoryStoragePoolsConfig& config,
                                                    const LocalHistory& doc, std::string_view drive_id,
                                                    std::string_view file_name, const LocalHistoryVersion& version);

}  // namespace kelvo::history
