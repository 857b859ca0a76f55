// Whether a stored version holds the content of a new checkpoint, by content hash.
//
// The new side is the capture's SHA-256 of the new content, computed once by the
// caller and passed in. The stored side is the version's contentHash, or, for a version
// stored without one, the SHA-256 of its stored content, read only when its size equals
// the new one (when known) and is at most history::kPriorContentCap bytes. Equal sizes
// alone never make the same content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_version.h"

namespace kelvo::capture {

// The new content of a checkpoint as the duplicate rules see it.
struct CheckpointContentIdentity {
  std::optional<std::string> content_hash;  // SHA-256, lower-case hex; none or "": never the same
  std::optional<uint64_t> size;             // its length, when known
};

// Whether `version` holds the content `identity` stands for (the rule above; sizes
// known and different give false at once). A content that cannot be read gives false.
// Takes no lock.
bool version_has_content(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                         const history::LocalHistoryVersion& version, const CheckpointContentIdentity& identity);

}  // namespace kelvo::capture
