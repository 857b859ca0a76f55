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
#include <string>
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

// The moment one capture's hashing stops (kLinkedAssetHashBudget after it began, on
// the clock's steady time).
using LinkedAssetDeadline = std::chrono::steady_clock::time_point;

// Fills in the hash of each entry of `assets` that has none, in list order, from
// `drive_root` joined with the folder of `file_name` and the entry's path, else from
// `drive_root` joined with the path (the rules above; `clock` measures the budget).
// Never fails; paths are never changed.
void resolve_linked_asset_hashes(std::vector<history::LinkedAssetInfo>& assets,
                                 const std::filesystem::path& drive_root, std::string_view file_name,
                                 const Clock& clock);

// The same, stopping at `deadline`.
void resolve_linked_asset_hashes(std::vector<history::LinkedAssetInfo>& assets,
                                 const std::filesystem::path& drive_root, std::string_view file_name,
                                 const Clock& clock, LinkedAssetDeadline deadline);

// The SHA-256 (64 lower-case hex digits) of the file at `path` itself, under the same
// rules: a regular file, opened non-blocking, at most kLinkedAssetHashMaxBytes, read
// through before `deadline`; none otherwise. For a path the program found itself (an
// installed font file), never for one a document names.
std::optional<std::string> linked_file_hash(const std::filesystem::path& path, const Clock& clock,
                                            LinkedAssetDeadline deadline);

// The linkedAssets of a version of `file_name` on `drive_id` whose content begins with
// `content_head` and whose document uses `font_names`: the asset paths it names, then
// the installed font files of its fonts (capture/installed_font_assets.h, the
// process's font database), at most kLinkedAssetMaxEntries; none when there is
// neither. The named paths' hashes are resolved against the drive's local folder
// (else its system mount folder; without the drive, or when the registry cannot be
// read, they keep no hash), the font files' by their own paths, all within one budget.
std::optional<std::vector<history::LinkedAssetInfo>> capture_linked_assets(
    const AppState& state, std::string_view drive_id, std::string_view file_name, std::string_view content_head,
    const std::vector<std::string>& font_names = {});

}  // namespace kelvo::capture
