// The work of the bridge's routes that act on the host's document, each run on the
// services' blocking pool once its input has decoded and its caller is authorised.
// Each gives its reply object or its error code; "io_lock poisoned" when the I/O lock
// is broken.
//
//   document-state: the I/O lock for the whole work (document_state.h).
//   local-history: the document resolved and its history read without the lock
//     (current_document.h, local_history_reply.h), as the history command reads it.
//   local-history-preview: the document resolved, then the preview read, under the lock.
//   restore-local-version: the document from the Live Guard slot, the request or the
//     resolution, then the restore, which takes the lock itself.
//   semantic-save-ops: the operations stored and committed without the lock.
//   semantic-merge-applied: the lock from before the session is read until the reply
//     is built; "pending_semantic_merge_not_found" without a live session.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "host_bridge/bridge_requests.h"
#include "host_bridge/host_path_matching.h"

namespace kelvo {

inline constexpr std::string_view kIoLockPoisoned = "io_lock poisoned";

Result<nlohmann::json> host_document_state_task(const AppState& state, const DocumentStateQuery& query);
Result<nlohmann::json> host_local_history_task(const AppState& state, const LocalHistoryQuery& query);
Result<nlohmann::json> host_local_history_preview_task(const AppState& state, const LocalHistoryPreviewQuery& query);

// The restore's checks before any work, in order: the version id (validate_id_input,
// no control character), the mode (restore_mode_parse), the drive id, the file name
// ("invalid_path" for one that leaves its folder), the current path; "invalid_input"
// otherwise. The explicit document when both drive id and file name are given.
Result<std::optional<TrackedFile>> check_restore_request(const RestoreLocalVersionBody& body);
Result<nlohmann::json> host_bridge_restore_task(AppState& state, const RestoreLocalVersionBody& body,
                                                const std::optional<TrackedFile>& explicit_document);

// The save operations' checks: the trimmed drive id and file name.
Result<TrackedFile> check_semantic_save_ops(const SemanticSaveOpsBody& body);
Result<nlohmann::json> host_semantic_save_ops_task(const AppState& state, const TrackedFile& document,
                                                   const SemanticSaveOpsBody& body);

// The merge report's checks in order: "source" at most 1024 bytes, each layer name at
// most 500, the drive id and file name, the trimmed source ("external_app" when blank)
// at most 512, at most 500 names a list, each count at most 1000000.
struct CheckedMergeReport {
  TrackedFile document;
  std::string apply_source;
};
Result<CheckedMergeReport> check_semantic_merge_applied(const SemanticMergeAppliedBody& body);
Result<nlohmann::json> host_semantic_merge_applied_task(const AppState& state, const CheckedMergeReport& checked,
                                                        const SemanticMergeAppliedBody& body);

}  // namespace kelvo
