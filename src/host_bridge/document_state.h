// The work behind GET "/kelvon-host/v1/document-state": the open-version context
// brought in line with the plug-in's report, the host hints recorded, the pending
// semantic merge looked up (the context pointed at its target when it is for another
// document), and the reply {documentState, liveGuardEnabled: false, ok, error: null};
// then, outside the I/O lock, the document's team file lock "teamFileLock".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "drives/drive_records.h"
#include "history/records/open_version_context.h"
#include "history/records/pending_semantic_merge_records.h"
#include "host_bridge/bridge_requests.h"
#include "host_bridge/ping.h"

namespace kelvo {

// The local folder of a drive's files: a WebDAV drive's trimmed localMountPath, else
// its systemMountPath; any other drive's localMountPath; none when blank.
std::optional<std::string> drive_local_root(const Drive& drive);

// The size of the opened copy: `opened_path` when it names a regular file; else the
// fresh context's opened path when the context names exactly this drive and file;
// else the tracked file under its drive's folder. None when none can be read.
std::optional<uint64_t> opened_document_size_bytes(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name,
                                                   const std::optional<std::string>& opened_path);

// Whether the opened copy lies in another folder than the tracked file (file-name keys
// of the two parent folders differ; letter case counts). False for a file name that
// join_relative_checked refuses, an unknown drive or folder, or no existing copy
// (the fresh context's opened path standing in for a missing `opened_path`).
bool opened_copy_work_folder_mismatch(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      const std::optional<std::string>& opened_path);

// The host form of the session's layer selections and group placements: the records
// the semantic merge's readers (semantic_merge/selection_operations.h) accept, in list
// order, as free-form objects with every field.
std::vector<nlohmann::json> serialize_semantic_ops_for_host(const history::SemanticOperations& ops);
std::vector<nlohmann::json> collect_group_placements_for_host(const history::SemanticOperations& ops);

// "pendingSemanticMerge" of the reply for `session`.
nlohmann::json pending_semantic_merge_for_host(const history::PendingSemanticMergeSession& session);

// The whole work under the I/O lock; its reply object, or the failure code of the
// context's sync. `context_out`, when given, receives the open context the reply
// describes (for add_team_file_lock, once the lock is released).
Result<nlohmann::json> host_document_state_body(const AppState& state, const DocumentStateQuery& query,
                                                std::optional<history::OpenContext>* context_out = nullptr);

// Adds "teamFileLock" to the reply when the document of `context` is in a team project
// and its lock status could be had (history/hooks/team_file_locks.h: taken or renewed
// at most once per window for a file, else read); nothing otherwise. May wait on the
// team service: called without the I/O lock.
void add_team_file_lock(const AppState& state, const std::optional<history::OpenContext>& context,
                        nlohmann::json& reply);

}  // namespace kelvo
