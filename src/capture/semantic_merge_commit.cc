/*
 * Turns a version of a file into the merge described by the stored session, then deletes the
 * session file and logs the event. Both routes start from pending_semantic_merge_for_file and
 * share merge_patch and merge_activity_meta. commit_pending_semantic_merge does the whole job in
 * one call; the apply and finish pair leaves the save to the caller, who commits the handle
 * between the two. In either route the session file outlives a failed patch, because it is deleted
 * only after the version has taken the merge.
 */
#include "capture/semantic_merge_commit.h"

#include <cstdio>
#include <system_error>

#include "activity/activity_log.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "core/data_paths.h"
#include "history/documents/pending_semantic_merge_file.h"
#include "history/documents/pending_semantic_merge_session.h"
#include "history/versions/version_append.h"

namespace kelvo::capture {
namespace {

// A string_view need not end in a zero byte, so its length goes in as the %.*s precision, which
// has to be an int.
void diagnostic(std::string_view what, const IoError& error) {
  std::fprintf(stderr, "pending semantic merge %.*s failed: %s\n", static_cast<int>(what.size()), what.data(),
               error.message.c_str());
}

// Only commit_kind is set unconditionally, so a session with every other field empty still marks
// its version as a merge.
history::VersionPatch merge_patch(const history::PendingSemanticMergeSession& session) {
  history::VersionPatch patch;
  if (!session.branch_id.empty()) patch.branch_id = session.branch_id;
  if (!session.parent_ids.empty()) patch.parent_ids = session.parent_ids;
  patch.commit_kind = "merge";
  if (!session.summary.empty()) patch.summary = session.summary;
  if (!session.semantic_operations.empty()) patch.semantic_operations = session.semantic_operations;
  return patch;
}

// branchId comes from the patched version, not the session, so the log shows the branch the
// version ended up with even when the session named none.
nlohmann::json merge_activity_meta(const history::PendingSemanticMergeSession& session,
                                   const history::LocalHistoryVersion& patched, std::string_view drive_id,
                                   std::string_view file_name, std::string_view version_id) {
  return {{"driveId", drive_id},
          {"fileName", file_name},
          {"historyEventId", version_id},
          {"sourceVersionId", session.source_version_id},
          {"targetVersionId", session.target_version_id},
          {"saveMode", session.save_mode},
          {"branchId", patched.branch_id ? nlohmann::json(*patched.branch_id) : nlohmann::json(nullptr)},
          {"applySource", session.apply_source},
          {"applyReportedAtMs", session.apply_reported_at_ms},
          {"matchedLayerCount", session.matched_layer_count},
          {"appliedLayerCount", session.applied_layer_count},
          {"missingLayerNames", session.missing_layer_names}};
}

}  // namespace

IoResult<std::optional<history::PendingSemanticMergeSession>> pending_semantic_merge_for_file(
    const AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto session = history::load_pending_semantic_merge(state.root);
  if (!session.ok()) {
    // Having no session is an ordinary state, returned as a success that holds nothing; callers
    // therefore test the result first and the optional inside it second.
    if (session.error().kind == IoErrorKind::not_found) return std::optional<history::PendingSemanticMergeSession>{};
    return std::move(session).take_failure();
  }
  const uint64_t now = unix_ms_from(state.services->clock->wall_now());
  // The times are unsigned: with now 4000 and prepared 5000 a plain subtraction would wrap to a
  // huge age and expire the session, so the age is 0 instead.
  const uint64_t age = now > session->prepared_at_ms ? now - session->prepared_at_ms : 0;
  // An age of exactly 28,800,000 ms still passes; one more millisecond expires the session.
  if (age > kPendingSemanticMergeFreshMs) {
    (void)clear_pending_semantic_merge(state.root);
    return std::optional<history::PendingSemanticMergeSession>{};
  }
  // A mismatch leaves the session file alone, so the file it belongs to can still pick it up.
  if (trim_unicode_whitespace(session->drive_id) != trim_unicode_whitespace(drive_id) ||
      session->file_name != file_name)
    return std::optional<history::PendingSemanticMergeSession>{};
  return std::optional<history::PendingSemanticMergeSession>(std::move(session).value());
}

std::optional<AppliedSemanticMerge> apply_pending_semantic_merge(const AppState& state, history::FileHistory& history,
                                                                 std::string_view drive_id, std::string_view file_name,
                                                                 std::string_view version_id) {
  auto session = pending_semantic_merge_for_file(state, drive_id, file_name);
  if (!session.ok()) {
    diagnostic("load", session.error());
    return std::nullopt;
  }
  // The first dereference opens the result; this tests the optional within it.
  if (!*session) return std::nullopt;
  // This changes only the handle's document in memory, so nothing is merged on disk until the
  // caller commits.
  auto patched = history::local_history_patch_version(history.edit(), version_id, merge_patch(**session));
  if (!patched.ok()) {
    diagnostic("apply", patched.error());
    return std::nullopt;
  }
  return AppliedSemanticMerge{std::move(**session), std::move(patched).value()};
}

// Call this only after the commit succeeded: deleting the session file earlier would lose the
// merge if the save then failed.
void finish_pending_semantic_merge(const AppState& state, const AppliedSemanticMerge& applied,
                                   std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id) {
  if (auto cleared = clear_pending_semantic_merge(state.root); !cleared.ok()) diagnostic("clear", cleared.error());
  (void)activity_log_ensure(state.root);
  (void)activity_log_append(state.root, "history.semantic_merge_commit",
                            merge_activity_meta(applied.session, applied.patched, drive_id, file_name, version_id));
}

bool commit_pending_semantic_merge(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                   std::string_view version_id, const history::HistoryStoragePoolsConfig& pools) {
  auto session = pending_semantic_merge_for_file(state, drive_id, file_name);
  if (!session.ok()) {
    diagnostic("load", session.error());
    return false;
  }
  if (!*session) return false;
  auto patched = history::history_version_patch_core(state, drive_id, file_name, version_id, merge_patch(**session),
                                                     pools);
  if (!patched.ok()) {
    diagnostic("apply", patched.error());
    return false;
  }
  // The version already carries the merge here, so a failed delete or log entry no longer changes
  // the result.
  if (auto cleared = clear_pending_semantic_merge(state.root); !cleared.ok()) diagnostic("clear", cleared.error());
  (void)activity_log_ensure(state.root);
  (void)activity_log_append(state.root, "history.semantic_merge_commit",
                            merge_activity_meta(**session, *patched, drive_id, file_name, version_id));
  return true;
}

}  // namespace kelvo::capture
