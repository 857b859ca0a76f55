// Writing one version's bytes into a file, from wherever the version's content lies:
// its stored snapshot or delta, or its copy in the cloud history.
#pragma once

#include <cstdint>
#include <filesystem>

#include "archive/version_location.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

// Writes the content of the version `source` describes into `destination` (replacing
// it by rename) and returns its length. A blank snapshotRel takes the cloud copy
// (its cloudVersionId); `cloud_fallback` also takes it when the stored content cannot
// be produced. Errors: "snapshot_not_available" (neither a stored reference nor a
// cloud id), the stored content's codes (version_content.h), the cloud download's
// code. On failure the destination is as it was, or removed after a failed download.
Result<uint64_t> write_version_content(const AppState& state, const archive::VersionSource& source,
                                       const std::filesystem::path& destination, bool cloud_fallback);

}  // namespace kelvo::history_commands
