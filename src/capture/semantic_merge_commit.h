// A semantic merge prepared for a file (Metadata/pending_semantic_merge.json) is
// finished by the file's next ordinary checkpoint: the new version becomes the merge.
#pragma once

#include <optional>
#include <string_view>

#include "base/io_error.h"
#include "core/app_state.h"
#include "history/documents/file_history.h"
#include "history/location/storage_pools_config.h"
#include "history/records/local_history_document.h"
#include "history/records/pending_semantic_merge_records.h"

namespace kelvo::capture {

// A session older than this counts as absent (and its file is deleted).
inline constexpr uint64_t kPendingSemanticMergeFreshMs = 28'800'000;

// The pending session (history::load_pending_semantic_merge) when it names this drive
// and file (trimmed texts equal, case-sensitive) and was prepared at most
// kPendingSemanticMergeFreshMs ago by the services' clock (a future time is age 0); none
// for no file, an oversized file (moved aside), another file's session, or an expired
// one (deleted, whichever file was asked for). The load's error otherwise.
IoResult<std::optional<history::PendingSemanticMergeSession>> pending_semantic_merge_for_file(
    const AppState& state, std::string_view drive_id, std::string_view file_name);

// Makes the version `version_id` the merge of the pending session of its file: branch,
// parents, summary and operations from the session (each when not empty), commitKind
// "merge"; then deletes the session file and logs "history.semantic_merge_commit".
// True when the merge was committed. Failures write one diagnostic line each
// ("pending semantic merge load/apply/clear failed: <error>") and are absorbed.
// Takes the file's stripe: the caller may hold the history index lock, never a stripe.
bool commit_pending_semantic_merge(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id, const history::HistoryStoragePoolsConfig& pools);

// The same merge in two steps around a write handle's commit (file_history.h): the
// pending session applied to the version in `doc` (the handle's document; failures
// write their diagnostic line and give none), then, once the commit saved it, the
// session file deleted and the activity logged. Takes no lock.
struct AppliedSemanticMerge {
  history::PendingSemanticMergeSession session;
  history::LocalHistoryVersion patched;
};
std::optional<AppliedSemanticMerge> apply_pending_semantic_merge(const AppState& state, history::FileHistory& history,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 std::string_view version_id);
void finish_pending_semantic_merge(const AppState& state, const AppliedSemanticMerge& applied,
                                   std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id);

}  // namespace kelvo::capture
