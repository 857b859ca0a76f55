// The command that pages a file's cloud versions for the history page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "cloud/cloud_recent.h"
#include "core/app_state.h"

namespace kelvo::cloud {

inline constexpr size_t kFileVersionsDefaultPage = 60;
inline constexpr size_t kFileVersionsCursorMaxBytes = 8192;

// One page of the file's cloud versions, completed from its local history. The page
// size is the limit cut to 200 (60 without one); the cursor trimmed (over 8192 bytes:
// "invalid_input", blank: none). The file is the stable id when one is given
// (normalize_stable_file_id), else the drive and file (validate_drive_file_args)
// whose recorded id is used ("invalid_data" without one: nothing is sent). Every
// refusal comes before the I/O lock; the lock is held for the index ensure and the id
// read, released across the service request, and taken again for the merge.
// Blocking: runs on the pool.
Result<CloudVersionPage> fetch_file_versions_page(AppState& state, const std::optional<std::string>& stable_file_id,
                                                       const std::optional<std::string>& drive_id,
                                                       const std::optional<std::string>& file_name,
                                                       std::optional<uint32_t> limit,
                                                       const std::optional<std::string>& cursor);

}  // namespace kelvo::cloud
