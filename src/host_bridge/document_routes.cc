/*
 * Works out which document a host request means and runs the bridge's restores, saves, merge
 * reports and history reads on it. Requests that change something are split in two: a check
 * function validates and trims the input without touching stored state, and the matching task
 * takes the checked values. The document state, the preview and the merge report do their work
 * inside one hold of the I/O lock. The restore holds it only to resolve the document, because the
 * restore command takes the lock itself, and the save operations and the history listing go
 * without it.
 */
#include "host_bridge/document_routes.h"

#include <algorithm>

#include "activity/activity_log.h"
#include "base/utf8.h"
#include "capture/semantic_save_operations.h"
#include "core/argument_checks.h"
#include "core/argument_types.h"
#include "core/input_checks.h"
#include "history/documents/pending_semantic_merge_apply_report.h"
#include "history/index/history_index_file.h"
#include "history_commands/restore/restore_commands.h"
#include "host_bridge/bridge_reply.h"
#include "host_bridge/current_document.h"
#include "host_bridge/document_state.h"
#include "host_bridge/host_request_helpers.h"
#include "host_bridge/local_history_reply.h"
#include "host_bridge/pending_merge_session.h"
#include "host_bridge/version_preview_reply.h"

namespace kelvo {

namespace {

// A version id with exactly this text makes the restore take its document from the history index
// instead of from the request's path.
constexpr std::string_view kLiveGuardSlot = "live_guard_slot";
// The source is bounded twice, first as sent and then trimmed. 600 bytes of which 100 are
// surrounding spaces pass both limits (500 is within 512); 600 bytes without spaces pass the first
// and fail the second.
constexpr size_t kMaxSourceBytes = 1024;
constexpr size_t kMaxApplySourceBytes = 512;
constexpr size_t kMaxLayerNameBytes = 500;
constexpr size_t kMaxLayerNames = 500;
constexpr uint64_t kMaxLayerCount = 1'000'000;

// `work` under the I/O lock.
template <class Work>
auto under_io_lock(const AppState& state, Work&& work) -> decltype(work()) {
  // The guard lives until the result of `work` has been built, so the whole call is covered.
  // `work` has to return a Result, since the failure for a broken lock is returned as the same
  // type.
  auto guard = state.io_lock->lock();
  if (!guard) return failure(std::string(kIoLockPoisoned));
  return work();
}

// An absent text passes; only a present one is checked.
Status check_optional_text(const std::optional<std::string>& text) {
  if (text) return check_host_text(*text);
  return {};
}

// The trimmed drive id and file name of a semantic route: "invalid_input" for blank,
// too long or control characters, "invalid_path" for a name leaving its folder.
Result<TrackedFile> checked_document(std::string_view drive_id, std::string_view file_name) {
  // The file name check runs on the trimmed name from the pair, which is also the one returned, so
  // what was checked is what the task later uses.
  auto pair = validate_drive_file_args(drive_id, file_name);
  if (!pair.ok()) return failure("invalid_input");
  if (auto path = check_host_file_name(pair->second); !path.ok()) return std::move(path).take_failure();
  return TrackedFile{std::move(pair->first), std::move(pair->second)};
}

}  // namespace

Result<nlohmann::json> host_document_state_task(const AppState& state, const DocumentStateQuery& query) {
  std::optional<history::OpenContext> context;
  // The body fills `context` while the lock is held, and it is read again only after a successful
  // reply, so a body that stopped early never hands on a half-made context.
  auto reply = under_io_lock(state, [&] { return host_document_state_body(state, query, &context); });
  // The team service is asked without the I/O lock: a slow answer holds back no command.
  if (reply.ok()) add_team_file_lock(state, context, *reply);
  return reply;
}

// Only reads, as get_local_history does: the document is found and its history loaded
// without the I/O lock (the loader takes the file's lock stripe for what it writes
// back), so requests of several clients and the commands run side by side.
Result<nlohmann::json> host_local_history_task(const AppState& state, const LocalHistoryQuery& query) {
  // The limit is settled before the lookup, so the history reader receives the adjusted value and
  // not the client's own.
  const uint32_t limit = host_history_limit(query.limit);
  auto document = resolve_current_document(state, query.drive_id, query.file_name, query.current_path);
  if (!document.ok()) return std::move(document).take_failure();
  return host_local_history_body(state, document->drive_id, document->file_name, limit);
}

// Which document a request means is found under the I/O lock too: finding it may clear
// a stale open-version context and reads the drives and histories the commands write.
Result<nlohmann::json> host_local_history_preview_task(const AppState& state, const LocalHistoryPreviewQuery& query) {
  // Only an absent size takes the default; a size that is given, even 0, is passed on as it
  // stands.
  const uint32_t side = query.max_px.value_or(kHostPreviewDefaultPx);
  // One hold spans both steps, so a command that needs the lock cannot change the histories
  // between resolving the document and reading its preview.
  return under_io_lock(state, [&]() -> Result<nlohmann::json> {
    auto document = resolve_current_document(state, query.drive_id, query.file_name, query.current_path);
    if (!document.ok()) return std::move(document).take_failure();
    return host_local_history_preview_body(state, document->drive_id, document->file_name, query.version_id, side);
  });
}

// An empty optional is a success here: it means that the document still has to be resolved, while
// a failure ends the request.
Result<std::optional<TrackedFile>> check_restore_request(const RestoreLocalVersionBody& body) {
  if (!validate_id_input(body.version_id).ok() || !check_host_text(body.version_id).ok()) {
    return failure("invalid_input");
  }
  if (!restore_mode_parse(body.mode).ok()) return failure("invalid_input");
  auto drive = optional_trimmed_arg(body.drive_id, kMaxIdBytes);
  if (!drive.ok() || !check_optional_text(*drive).ok()) return failure("invalid_input");
  auto file = optional_trimmed_arg(body.file_name, kMaxPathBytes);
  if (!file.ok()) return failure("invalid_input");
  // The name is checked even when no drive id came with it, so a name leaving its folder is
  // refused before the resolution sees it.
  if (*file) {
    if (auto checked = check_host_file_name(**file); !checked.ok()) return std::move(checked).take_failure();
  }
  // The current path is tested for length and characters only, untrimmed; whether a file exists
  // there is not looked at.
  if (body.current_path && (body.current_path->size() > kMaxPathBytes || !check_host_text(*body.current_path).ok())) {
    return failure("invalid_input");
  }
  // A drive id without a file name, or the reverse, does not name a document. The restore then
  // passes the request's own fields to the resolution.
  if (!*drive || !*file) return std::optional<TrackedFile>{};
  auto pair = validate_drive_file_args(**drive, **file);
  if (!pair.ok()) return failure("invalid_input");
  return std::optional<TrackedFile>(TrackedFile{std::move(pair->first), std::move(pair->second)});
}

Result<nlohmann::json> host_bridge_restore_task(AppState& state, const RestoreLocalVersionBody& body,
                                                const std::optional<TrackedFile>& explicit_document) {
  TrackedFile document;
  if (body.version_id == kLiveGuardSlot) {
    // An index that cannot be read gives its I/O code, while an index without a slot counts as an
    // unknown version.
    auto slot = history::history_index_live_guard_slot(state.root);
    if (!slot.ok()) return failure(io_error_code(slot.error()));
    if (!*slot) return failure("version_not_found");
    // An explicit document must equal the slot's exactly. A request for "a.psd" while the slot
    // belongs to "b.psd" ends as "version_not_found"; without this test the restore would act on a
    // document the caller did not name.
    if (explicit_document &&
        (explicit_document->drive_id != (*slot)->drive_id || explicit_document->file_name != (*slot)->file_name)) {
      return failure("version_not_found");
    }
    document = TrackedFile{(*slot)->drive_id, (*slot)->file_name};
    // The slot's name comes from the index and has not been through check_restore_request, so it
    // gets the same file name check here.
    if (auto checked = check_host_file_name(document.file_name); !checked.ok()) return std::move(checked).take_failure();
  } else if (explicit_document) {
    document = *explicit_document;
  } else {
    // Found under the I/O lock, released again before the restore takes it.
    auto resolved = under_io_lock(
        state, [&] { return resolve_current_document(state, body.drive_id, body.file_name, body.current_path); });
    if (!resolved.ok()) return std::move(resolved).take_failure();
    document = std::move(resolved).value();
  }
  // No I/O lock may be held at this point, since the restore takes it itself.
  auto restored = history_commands::restore_local_history_version(state, document.drive_id, document.file_name,
                                                                  body.version_id, body.mode);
  if (!restored.ok()) return std::move(restored).take_failure();
  nlohmann::json members = nlohmann::json::object();
  // The key is present in every successful reply, null when the restore reports no backup.
  members["backupVersionId"] =
      restored->backup_version_id ? nlohmann::json(*restored->backup_version_id) : nlohmann::json(nullptr);
  members["restoredPath"] = restored->restored_path;
  return bridge_reply(true, nullptr, members);
}

Result<TrackedFile> check_semantic_save_ops(const SemanticSaveOpsBody& body) {
  return checked_document(body.drive_id, body.file_name);
}

Result<nlohmann::json> host_semantic_save_ops_task(const AppState& state, const TrackedFile& document,
                                                   const SemanticSaveOpsBody& body) {
  // The operations must be stored before the commit, which works on what is pending for this
  // document. A store failure ends the request with nothing committed, and the reply confirms the
  // storing without reporting on the commit.
  if (auto stored = capture::store_pending_semantic_save_ops(state, document.drive_id, document.file_name,
                                                             body.semantic_operations);
      !stored.ok()) {
    return failure(io_error_code(stored.error()));
  }
  capture::commit_pending_semantic_save_ops_now(state, document.drive_id, document.file_name);
  return bridge_reply(true, nullptr);
}

Result<CheckedMergeReport> check_semantic_merge_applied(const SemanticMergeAppliedBody& body) {
  if (body.source && body.source->size() > kMaxSourceBytes) return failure("invalid_input");
  // Both lists get the same limit, counted in bytes per name, so a name in multi-byte characters
  // reaches it with fewer than 500 characters.
  for (const auto* list : {&body.applied_layer_names, &body.missing_layer_names}) {
    for (const std::string& name : *list) {
      if (name.size() > kMaxLayerNameBytes) return failure("invalid_input");
    }
  }
  auto document = checked_document(body.drive_id, body.file_name);
  if (!document.ok()) return std::move(document).take_failure();
  // A source that is missing and one of only white space both end up empty and take the default
  // name.
  std::string source = body.source ? std::string(trim_unicode_whitespace(*body.source)) : std::string();
  if (source.empty()) source = "external_app";
  if (source.size() > kMaxApplySourceBytes || !check_host_text(source).ok()) return failure("invalid_input");
  if (body.applied_layer_names.size() > kMaxLayerNames || body.missing_layer_names.size() > kMaxLayerNames) {
    return failure("invalid_input");
  }
  // Absent counts pass; the task derives them from the name lists.
  if ((body.matched_layer_count && *body.matched_layer_count > kMaxLayerCount) ||
      (body.applied_layer_count && *body.applied_layer_count > kMaxLayerCount)) {
    return failure("invalid_input");
  }
  return CheckedMergeReport{std::move(document).value(), std::move(source)};
}

Result<nlohmann::json> host_semantic_merge_applied_task(const AppState& state, const CheckedMergeReport& checked,
                                                        const SemanticMergeAppliedBody& body) {
  return under_io_lock(state, [&]() -> Result<nlohmann::json> {
    history::SemanticMergeApplyReport report;
    report.drive_id = checked.document.drive_id;
    report.file_name = checked.document.file_name;
    report.source = checked.apply_source;
    // Without an explicit count, the number of applied names stands in for it.
    report.applied_layer_count = body.applied_layer_count.value_or(body.applied_layer_names.size());
    // Matched is never less than applied. With 3 applied and 2 missing names and no counts,
    // applied is 3 and matched 5; if the host sends an applied count of 7, matched becomes max(5,
    // 7) = 7.
    report.matched_layer_count = std::max(
        body.matched_layer_count.value_or(body.applied_layer_names.size() + body.missing_layer_names.size()),
        report.applied_layer_count);
    report.applied_layer_names = body.applied_layer_names;
    report.missing_layer_names = body.missing_layer_names;
    // The session lookup is passed in as a function and runs within the same hold of the lock as
    // the recording. An error means that the I/O failed, an empty result that no session took the
    // report.
    auto recorded = history::record_semantic_merge_apply_report(state, report, pending_session_for_file);
    if (!recorded.ok()) return failure(io_error_code(recorded.error()));
    if (!*recorded) return failure("pending_semantic_merge_not_found");
    // A reference into `recorded`, which must outlive the log entry and the reply built below.
    const history::PendingSemanticMergeSession& session = **recorded;
    // Counts, times and source are taken from the session as recorded, not from the request. A
    // failure to log is ignored, because the report is already stored.
    nlohmann::json meta = nlohmann::json::object();
    meta["driveId"] = report.drive_id;
    meta["fileName"] = report.file_name;
    meta["sourceVersionId"] = session.source_version_id;
    meta["targetVersionId"] = session.target_version_id;
    meta["applySource"] = session.apply_source;
    meta["applyReportedAtMs"] = session.apply_reported_at_ms;
    meta["matchedLayerCount"] = session.matched_layer_count;
    meta["appliedLayerCount"] = session.applied_layer_count;
    meta["missingLayerNames"] = session.missing_layer_names;
    (void)activity_log_ensure(state.root);
    (void)activity_log_append(state.root, "history.semantic_merge_apply_reported", std::move(meta));
    // The reply gives only the number of missing layers, while the log entry keeps their names.
    return bridge_reply(true, nullptr,
                        nlohmann::json{{"updated", true},
                                       {"applyReportedAtMs", session.apply_reported_at_ms},
                                       {"matchedLayerCount", session.matched_layer_count},
                                       {"appliedLayerCount", session.applied_layer_count},
                                       {"missingLayerCount", session.missing_layer_names.size()}});
  });
}

}  // namespace kelvo
