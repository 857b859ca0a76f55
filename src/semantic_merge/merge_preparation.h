// Preparing a semantic merge of two versions of a Photoshop document, which the
// plug-in then carries out inside Photoshop: the working file is kept as a protective
// version, the source version is written as the reference copy (reference_copy.h), the
// picked layers get their neighbours and groups and become the session's operations,
// "continue" starts a new branch from the target, and one pending session is left in
// Metadata/pending_semantic_merge.json for the plug-in and the next capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "semantic_merge/layer_selection_input.h"

namespace kelvo::semantic_merge {

inline constexpr std::string_view kPrepareActivity = "history.semantic_merge_prepare";
inline constexpr std::string_view kPrepareBackupDetail = "PSD semantic merge 전에 현재 파일을 자동 백업했어요.";
inline constexpr std::string_view kPrepareNoFolderMessage =
    "PSD semantic merge는 원본 파일 경로가 연결된 상태에서만 이어 작업할 수 있어요.";

// What the command checked before the call (trimmed ids, a psd or psb file, a save
// mode of "new_version" or "continue", at most 32 regions, candidates within limits).
struct SemanticMergeRequest {
  std::string drive_id;
  std::string file_name;
  std::string source_version_id;
  std::string target_version_id;
  std::string save_mode;
  uint32_t preview_region_count = 0;
  std::optional<std::string> selection_preset;
  std::optional<std::vector<MergeSemanticLayerSelectionInput>> candidates;
  bool auto_apply_requested = false;
};

struct SemanticMergePreparation {
  std::optional<std::string> backup_version_id;
  std::string branch_id;
  std::optional<std::filesystem::path> reference_path;
};

// What the command needs to undo a branch switch when opening Photoshop fails.
struct SemanticMergeBranches {
  std::string previous;              // the active branch before ("main" when none)
  std::optional<std::string> created;  // the branch made for "continue"
};

// The summary of the session: the layer template with the usable candidates' count,
// else the region template with the region count, else the plain one.
std::string semantic_merge_summary(std::string_view source_branch_id, std::string_view target_branch_id,
                                   size_t layer_count, uint32_t region_count);

// Prepares the merge under the I/O lock (see the file comment). Errors, in order: the
// ensure steps' codes; the history's; "version_not_found"; the drive registry's;
// kPrepareNoFolderMessage (no folder known for the drive); "invalid_path"; the
// reference copy's creation or content codes; the branch creation's; the session
// write's. A protective version that cannot be recorded is left out (no backup id);
// a missing working file gets none. `branches` is filled as far as the steps came.
Result<SemanticMergePreparation> prepare_semantic_merge(AppState& state, SemanticMergeRequest request,
                                                        SemanticMergeBranches& branches);

// Removes from the private temporary folder the reference copies older than a day that
// the live pending session does not name (remove_stale_reference_copies); start-up runs
// it once. Failures are passed over.
void remove_stale_merge_reference_copies(const AppState& state);

}  // namespace kelvo::semantic_merge
