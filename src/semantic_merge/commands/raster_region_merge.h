// Merging regions of one saved version of a picture into another: the pixels inside
// the drawn rectangles are carried from the source version into the target version,
// the working file becomes the merged picture, and the result is recorded as a merge
// version whose parents are the two versions.
//
// The working file changes only once its current content is safe in the history: a
// protective version that cannot be recorded stops the merge with
// "merge_backup_failed", nothing changed. The merged bytes go to a temporary file
// beside the working file (the restore's temporary name, which the watcher passes over
// and the start-up clean-up removes), synced and renamed over it; the working file is
// never truncated and rewritten. The two versions' bytes pass through files in the
// private temporary folder, removed on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/record_kit/fields.h"
#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::semantic_merge {

inline constexpr std::string_view kMergeBackupFailed = "merge_backup_failed";
inline constexpr std::string_view kRegionMergeActivity = "history.region_merge";
inline constexpr std::string_view kRegionMergeLocalOnlyMessage = "부분 병합은 현재 로컬 드라이브에서만 지원합니다.";
inline constexpr std::string_view kRegionMergeBackupDetail = "부분 병합 전에 현재 파일을 자동 백업했어요.";
inline constexpr std::string_view kRegionMergeResultDetail = "부분 병합 결과를 저장했어요.";

struct RasterRegionMergeResult {
  std::string version_id;
  std::optional<std::string> backup_version_id;
  std::string branch_id;
  std::string save_mode;
  uint64_t merged_region_count = 0;
};

// The region operation's label for a trimmed preset ("all", "text", "asset" have their
// own; anything else or none the plain one with the count).
std::string region_merge_label(const std::optional<std::string>& preset, uint64_t region_count);

// "{source title}의 선택 영역 {n}개를 {target title}에 부분 병합했어요."
std::string region_merge_summary(std::string_view source_branch_id, std::string_view target_branch_id,
                                 uint64_t region_count);

// The command. Checks, in order: the save mode, the drive id and file name, the two
// version ids ("invalid_input"); then under the I/O lock the history index, drives.json
// and the activity log; the preset (8 192 bytes), the picked layers
// (check_layer_selection_inputs), the rectangles (an array of rectangles in object or
// array form, normalize_region_rects: "invalid_input"), the file kind (the Korean
// format message); the history's load, "version_not_found", the drive registry's load,
// "drive_not_found", a WebDAV drive (the Korean local-drive message),
// "restore_not_supported" (no local folder), "invalid_path" (a name leaving the folder,
// a link on the way), "path_not_found" (no working file). Then the two versions' bytes
// (their content codes), the picture work (load_merge_image's codes and messages), the
// protective version ("merge_backup_failed"), the branch for "continue" (its code),
// the write of the working file (its I/O code) and the merge version's recording (its
// code; after "continue" the previous branch is made active again). Picked layers that
// do not read fail as an invalid argument with the reader's message.
Result<RasterRegionMergeResult> history_merge_raster_region(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id, const nlohmann::json& rects, const std::optional<std::string>& save_mode,
    const std::optional<std::string>& selection_preset, const std::optional<nlohmann::json>& semantic_layer_candidates);

}  // namespace kelvo::semantic_merge

namespace kelvo::kit {
template <>
struct RecordSpec<semantic_merge::RasterRegionMergeResult> {
  using R = semantic_merge::RasterRegionMergeResult;
  static constexpr std::string_view name = "RasterRegionMergeResult";
  static constexpr auto fields =
      std::tuple{field("versionId", &R::version_id), field("backupVersionId", &R::backup_version_id),
                 field("branchId", &R::branch_id), field("saveMode", &R::save_mode),
                 field("mergedRegionCount", &R::merged_region_count)};
};
}  // namespace kelvo::kit
