// Preparing, ahead of an isolated open, the copy of a stored version that the open
// will use (an isolated sibling beside the live file, or the file's temporary copy in
// the private temporary folder when it has no live folder), and turning a client-share
// link's target into the local version it points at.
//
// Each prepared copy is noted in the process's prefetch registry, one table created
// on first use and kept for the life of the process (guarded by its own mutex, the
// innermost lock), of at most kPrefetchRegistryMaxBytes (the oldest records go first)
// and emptied when the window closes; nothing reads it back yet: the open computes its
// own target.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::history_commands {

inline constexpr size_t kPrefetchRegistryMaxBytes = size_t{256} << 10;

// One prepared copy.
struct PrefetchRecord {
  std::filesystem::path path;
  uint64_t materialized_bytes = 0;
  std::chrono::steady_clock::time_point recorded_at;
};

// The registry key: the trimmed drive id, file name and version id and the mode word
// ("iso" for an isolated copy, "live" otherwise), joined by "::".
std::string prefetch_registry_key(std::string_view drive_id, std::string_view file_name,
                                  std::string_view version_id, bool isolated);

// Records a prepared copy under `key`, replacing an older record.
void prefetch_registry_record(const std::string& key, const std::filesystem::path& copy, uint64_t materialized_bytes);

// The record under `key`, or none.
std::optional<PrefetchRecord> prefetch_registry_find(const std::string& key);

// Forgets every record.
void prefetch_registry_drop();

// The memory the records hold now, as the bound counts it.
size_t prefetch_registry_bytes();

// Writes `version_id` of the file into the copy an isolated open would use, on the
// blocking pool. Checks first ("invalid_input": drive id and file name, the version
// id, a cloud version id over 8192 bytes). Then, in order: the history index and
// drives.json (an I/O failure's own message), the version's source
// ("version_not_found"), the drive registry (its message), the live folder;
// "invalid_input" when `force_isolated` is false (nothing is written);
// "invalid_path:invalid_path" for a name that does not join under the live folder;
// "kelvo_new_names_exhausted"; the content's codes (an emptied claimed sibling is
// removed). A written sibling is also put in the record of opened copies
// (remember_opened_version_path), so a later clean-up removes it only while unchanged. "join_error" when the blocking work itself fails.
Status prefetch_history_version_for_open(AppState& state, const std::string& drive_id, const std::string& file_name,
                                         const std::string& version_id, bool force_isolated,
                                         const std::optional<std::string>& cloud_version_id);

// The local version a client-share link points at.
struct ClientShareTarget {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
};

// None for a blank cloud version id or a stable file id not mapped on this machine;
// otherwise the first version of the mapped file, in stored order, whose trimmed
// cloudVersionId, else whose trimmed id, equals the trimmed cloud version id (none
// when no version does). The history load's message on failure.
Result<std::optional<ClientShareTarget>> resolve_client_share_navigation(AppState& state,
                                                                         const std::string& stable_file_id,
                                                                         const std::string& cloud_version_id);

}  // namespace kelvo::history_commands

namespace kelvo::kit {

template <>
struct RecordSpec<history_commands::ClientShareTarget> {
  using R = history_commands::ClientShareTarget;
  static constexpr std::string_view name = "ClientShareTarget";
  static constexpr auto fields = std::tuple{field("driveId", &R::drive_id), field("fileName", &R::file_name),
                                            field("versionId", &R::version_id)};
};

}  // namespace kelvo::kit
