// The linked assets of a version being captured: the asset paths its document names
// (analysis/linked_assets.h), each with the SHA-256 of the file it names on this
// computer. A path is looked up in the document's folder, then in the drive's folder;
// only a regular file is read (opened non-blocking, so a FIFO or device never holds
// the capture up), only up to a size cap, and all hashing of one capture stops at a
// time budget: what is not hashed keeps no hash. A path that could leave those folders
// (a ".." component, an absolute or drive-prefixed path) is never looked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/app_state.h"
#include "history/records/local_history_version.h"

namespace kelvo::capture {

// A linked file larger than this keeps no hash.
inline constexpr uint64_t kLinkedAssetHashMaxBytes = 256ull << 20;
// The hashing of one capture's linked assets stops after this long.
inline constexpr std::chrono::milliseconds kLinkedAssetHashBudget{2000};
// The most entries a version keeps (its record keeps no more).
inline constexpr size_t kLinkedAssetMaxEntries = 256;

// Fills in the hash of each entry of `assets` that has none, in list order, from
// `drive_root` joined with the folder of `file_name` and the entry's path, else from
// `drive_root` joined with the path (the rules above; `clock` measures the budget).
// Never fails; paths are never changed.
void resolve_linked_asset_hashes(std::vector<history::LinkedAssetInfo>& assets,
                                 const std::filesystem::path& drive_root, std::string_view file_name,
                                 const Clock& clock);

// The linkedAssets of a version of `file_name` on `drive_id` whose content begins with
// `content_head`: none when it names no asset. Hashes are resolved against the drive's
// local folder (else its system mount folder); without the drive, or when the registry
// cannot be read, the entries keep no hash.
std::optional<std::vector<history::LinkedAssetInfo>> capture_linked_assets(const AppState& state,
                                                                           std::string_view drive_id,
                                                                           std::string_view file_name,
                                                                           std::string_view content_head);

}  // namespace kelvo::capture
