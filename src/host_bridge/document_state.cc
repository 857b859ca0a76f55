/*
 * Builds the document-state reply from what the host reports, the stored open context and the
 * pending merge session. Building it also writes: the report is synced into the open context, the
 * host's hints are stored, and a pending session for another document starts a new context. These
 * steps run in that order because each reads what the one before left, and the JSON is made last
 * from the final context. The size and work-folder answers come from looking at files on disk, and
 * what cannot be determined becomes null or false instead of an error. The team lock is added
 * separately, from the context handed out to the caller.
 */
#include "host_bridge/document_state.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "base/utf8.h"
#include "drives/drive_registry.h"
#include "history/documents/file_key.h"
#include "history/hooks/team_file_locks.h"
#include "history/opened_copies/open_context.h"
#include "history_commands/history_command_support.h"
#include "host_bridge/bridge_reply.h"
#include "host_bridge/current_document.h"
#include "host_bridge/host_hints_file.h"
#include "host_bridge/host_request_helpers.h"
#include "host_bridge/pending_merge_session.h"
#include "semantic_merge/selection_operations.h"

namespace kelvo {

namespace {

namespace fs = std::filesystem;

// The size of a regular file (a final link not followed), none otherwise.
std::optional<uint64_t> regular_file_size(std::string_view path) {
  // Callers cannot tell a missing file from a folder or a link, as each gives none. An empty file
  // gives 0, which still counts as found because callers test the optional and not the number.
  if (path.empty()) return std::nullopt;
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Ids are compared exactly, and a drive list that cannot be loaded looks the same as an unknown
// drive.
std::optional<Drive> drive_of(const AppState& state, std::string_view drive_id) {
  auto drives = load_drives(state.root);
  if (!drives.ok()) return std::nullopt;
  for (const Drive& d : *drives) {
    if (d.id == drive_id) return d;
  }
  return std::nullopt;
}

// The tracked file's path under its drive's folder (not necessarily existing).
std::optional<fs::path> tracked_path(const AppState& state, std::string_view drive_id, std::string_view file_name) {
  // Only the file name is trimmed; the drive id has to match as it stands.
  const std::string_view name = trim_unicode_whitespace(file_name);
  if (name.empty()) return std::nullopt;
  auto drive = drive_of(state, drive_id);
  if (!drive) return std::nullopt;
  auto root = drive_local_root(*drive);
  if (!root) return std::nullopt;
  // The checked join can refuse a name, and then there is no tracked path at all, not one outside
  // the drive's folder.
  auto joined = history_commands::join_relative_checked(fs::path(*root), name);
  if (!joined.ok()) return std::nullopt;
  return std::move(joined).value();
}

// The fresh context's trimmed opened path when it names exactly this drive and file
// and is a regular file.
std::optional<std::string> context_opened_copy(const AppState& state, std::string_view drive_id,
                                               std::string_view file_name) {
  // The context is compared without trimming, so an id differing only by a space does not match
  // and the caller goes on to its next fallback.
  auto context = open_context_load_fresh(state);
  if (!context || context->drive_id != drive_id || context->file_name != file_name) return std::nullopt;
  const std::string opened(trim_unicode_whitespace(context->opened_path));
  if (!regular_file_size(opened)) return std::nullopt;
  return opened;
}

// The file-name key of a path's parent folder; none when it has none.
std::optional<std::string> parent_folder_key(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare "a.psd" has an empty parent, and the root "/" is its own parent; neither gives a folder
  // to compare.
  if (parent.empty() || parent == path) return std::nullopt;
  // The whole parent path is handed to the key function, not just the last folder's name.
  std::string key = history::normalize_file_key(utf8_lossy(parent.string()));
  if (key.empty()) return std::nullopt;
  return key;
}

// An absent value stays absent and does not become 0, which would read as something that happened
// just now.
std::optional<uint64_t> ms_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_decimal_u64(trim_unicode_whitespace(*text));
}

HostHintEntry hint_of(const DocumentStateQuery& query) {
  HostHintEntry entry;
  // Only an explicit "false" marks the document dirty: " False " does after trimming and lowering,
  // while a missing value or any other word leaves it not dirty.
  entry.document_dirty = query.photoshop_document_saved &&
                         ascii_lower(trim_unicode_whitespace(*query.photoshop_document_saved)) == "false";
  entry.save_in_progress = parse_truthy_text(query.photoshop_save_in_progress);
  entry.modal_busy = parse_truthy_text(query.photoshop_modal_busy);
  entry.ms_since_save_notification = ms_number(query.photoshop_ms_since_save_notification);
  entry.ms_since_last_user_edit = ms_number(query.photoshop_ms_since_last_user_edit);
  return entry;
}

nlohmann::json open_context_for_host(const AppState& state, const history::OpenContext& context) {
  // A blank opened path becomes none, so that the size and mismatch helpers turn to their own
  // fallbacks.
  std::optional<std::string> opened;
  if (const std::string_view trimmed = trim_unicode_whitespace(context.opened_path); !trimmed.empty()) {
    opened = std::string(trimmed);
  }
  const auto size = opened_document_size_bytes(state, context.drive_id, context.file_name, opened);
  const bool mismatch = opened_copy_work_folder_mismatch(state, context.drive_id, context.file_name, opened);
  // Stopping needs a known size that reaches the limit as well as a mismatch. A size exactly at
  // the limit counts, and a document of unknown size is never reported as stopped.
  const bool stopped = size && *size >= kLiveGuardWorkFolderMismatchStopBytes &&
                       opened_copy_work_folder_mismatch(state, context.drive_id, context.file_name, opened);
  nlohmann::json out = nlohmann::json::object();
  out["branchId"] = context.branch_id;
  out["driveId"] = context.drive_id;
  out["fileName"] = context.file_name;
  out["ignoreInitialMaterializationWrite"] = context.ignore_initial_materialization_write;
  out["liveGuardStoppedForWorkFolderMismatch"] = stopped;
  out["openedAtMs"] = context.opened_at_ms;
  out["openedFileSizeBytes"] = size ? nlohmann::json(*size) : nlohmann::json(nullptr);
  out["openedFromVersionId"] = context.opened_from_version_id;
  // The path goes out as stored, while the lookups above used its trimmed form.
  out["openedPath"] = context.opened_path;
  out["workFolderMismatch"] = mismatch;
  return out;
}

// The fresh pending session for the document state: the context's own, else any
// fresh stored one (the context then pointed at its target).
std::optional<history::PendingSemanticMergeSession> pending_for_state(const AppState& state,
                                                                      std::optional<history::OpenContext>& context) {
  // `context` is passed by reference because this lookup may replace it. The context's own session
  // comes first; if it is absent or cannot be read, the single stored session is tried.
  if (context) {
    auto own = pending_session_for_file(state, context->drive_id, context->file_name);
    if (own.ok() && *own) return std::move(*own);
  }
  auto stored = load_pending_session(state);
  if (!stored.ok() || !*stored) return std::nullopt;
  // Age is judged by when the session was prepared, so an old one is neither shown nor allowed to
  // move the context.
  if (!host_record_fresh(state, (*stored)->prepared_at_ms)) return std::nullopt;
  // Ids and names are trimmed on both sides, so stray spaces do not restart the context of the
  // same document.
  const bool same = context && trim_unicode_whitespace(context->drive_id) == trim_unicode_whitespace((*stored)->drive_id) &&
                    trim_unicode_whitespace(context->file_name) == trim_unicode_whitespace((*stored)->file_name);
  // The new context begins with an empty opened path, since no opened copy is known for the
  // session's target. It is then loaded again from storage, so if it could not be begun, `context`
  // holds whatever fresh context is there, possibly none.
  if (!same) {
    (void)history::open_context_begin(state, (*stored)->drive_id, (*stored)->file_name, (*stored)->target_version_id,
                                      "", std::nullopt);
    context = open_context_load_fresh(state);
  }
  return std::move(*stored);
}

}  // namespace

std::optional<std::string> drive_local_root(const Drive& drive) {
  // A path of only white space counts as missing, so it cannot hide the fallback or become a
  // drive's root.
  const auto trimmed = [](const std::optional<std::string>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    const std::string_view v = trim_unicode_whitespace(*t);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  };
  // The local mount path wins for every drive type. The system mount path is used only for WebDAV
  // drives, in any letter case; a drive of another type without a local path has no root here.
  if (auto local = trimmed(drive.local_mount_path)) return local;
  if (ascii_lower(drive.type) == "webdav") return trimmed(drive.system_mount_path);
  return std::nullopt;
}

// Tries the path given, then the fresh context's opened copy, then the tracked file in the drive's
// folder. The opened copy comes before the tracked file because the two can be different files
// with different sizes.
std::optional<uint64_t> opened_document_size_bytes(const AppState& state, std::string_view drive_id,
                                                   std::string_view file_name,
                                                   const std::optional<std::string>& opened_path) {
  if (opened_path) {
    if (auto size = regular_file_size(*opened_path)) return size;
  }
  if (auto copy = context_opened_copy(state, drive_id, file_name)) return regular_file_size(*copy);
  auto tracked = tracked_path(state, drive_id, file_name);
  if (!tracked) return std::nullopt;
  return regular_file_size(tracked->string());
}

bool opened_copy_work_folder_mismatch(const AppState& state, std::string_view drive_id, std::string_view file_name,
                                      const std::optional<std::string>& opened_path) {
  std::optional<std::string> copy;
  // A path that is not a regular file is dropped here, so a stale path from the host does not
  // decide the comparison.
  if (opened_path && regular_file_size(*opened_path)) copy = *opened_path;
  if (!copy) copy = context_opened_copy(state, drive_id, file_name);
  if (!copy) return false;
  auto tracked = tracked_path(state, drive_id, file_name);
  if (!tracked) return false;
  // Only the folders are compared. For a copy at /home/u/Desktop/a.psd and a tracked file at
  // /mnt/team/a.psd, the keys of /home/u/Desktop and /mnt/team decide. The tracked file need not
  // exist, and a side without a key means no mismatch.
  const auto reported_key = parent_folder_key(fs::path(*copy));
  const auto tracked_key = parent_folder_key(*tracked);
  if (!reported_key || !tracked_key) return false;
  return *reported_key != *tracked_key;
}

// Gives one JSON value per selection, in the order the selections come; operations that yield no
// selection leave nothing in the list.
std::vector<nlohmann::json> serialize_semantic_ops_for_host(const history::SemanticOperations& ops) {
  std::vector<nlohmann::json> out;
  for (const auto& selection : semantic_merge::host_layer_selections(ops)) {
    out.push_back(semantic_merge::host_layer_selection_value(selection));
  }
  return out;
}

// Works like the layer selections above, but for group placements, so one list of operations feeds
// both.
std::vector<nlohmann::json> collect_group_placements_for_host(const history::SemanticOperations& ops) {
  std::vector<nlohmann::json> out;
  for (const auto& placement : semantic_merge::host_group_placements(ops)) {
    out.push_back(semantic_merge::host_group_placement_value(placement));
  }
  return out;
}

nlohmann::json pending_semantic_merge_for_host(const history::PendingSemanticMergeSession& session) {
  nlohmann::json out = nlohmann::json::object();
  // The session has no flag for a received report, so any value that is not at its default counts
  // as one. A session with a report time of 0 but two missing layer names still gets an
  // applyStatus; an untouched one gets null.
  const bool reported = session.apply_reported_at_ms != 0 || session.matched_layer_count != 0 ||
                        session.applied_layer_count != 0 || !session.applied_layer_names.empty() ||
                        !session.missing_layer_names.empty();
  if (reported) {
    out["applyStatus"] = nlohmann::json{{"appliedLayerCount", session.applied_layer_count},
                                        {"appliedLayerNames", session.applied_layer_names},
                                        {"matchedLayerCount", session.matched_layer_count},
                                        {"missingLayerNames", session.missing_layer_names},
                                        {"reportedAtMs", session.apply_reported_at_ms},
                                        {"source", session.apply_source}};
  } else {
    out["applyStatus"] = nullptr;
  }
  // Both lists are built once and their counts taken from them, so count and list always agree in
  // the reply.
  const std::vector<nlohmann::json> layers = serialize_semantic_ops_for_host(session.semantic_operations);
  const std::vector<nlohmann::json> groups = collect_group_placements_for_host(session.semantic_operations);
  out["autoApplyRequested"] = session.auto_apply_requested;
  out["branchId"] = session.branch_id;
  out["groupPlacementCount"] = groups.size();
  out["groupPlacements"] = groups;
  out["parentIds"] = session.parent_ids;
  out["preparedAtMs"] = session.prepared_at_ms;
  out["referenceFileName"] = session.reference_file_name;
  out["referencePath"] = session.reference_path;
  out["saveMode"] = session.save_mode;
  out["selectedLayerCount"] = layers.size();
  out["selectedLayers"] = layers;
  out["semanticOperations"] = session.semantic_operations;
  out["sourceVersionId"] = session.source_version_id;
  out["summary"] = session.summary;
  out["targetVersionId"] = session.target_version_id;
  // The first operation of type "semantic_merge_session" supplies the optional members. The loop
  // ends there even when it lacks some of them, so a later one never fills the gaps.
  for (const nlohmann::json& op : session.semantic_operations) {
    if (!op.is_object()) continue;
    auto kind = op.find("opType");
    if (kind == op.end() || !kind->is_string() || *kind != "semantic_merge_session") continue;
    // A missing, non-string or blank value gives none, and the key is then left out of the reply
    // instead of being sent as null.
    const auto text = [&](const char* key) -> std::optional<std::string> {
      auto v = op.find(key);
      if (v == op.end() || !v->is_string()) return std::nullopt;
      const std::string_view t = trim_unicode_whitespace(v->get_ref<const std::string&>());
      if (t.empty()) return std::nullopt;
      return std::string(t);
    };
    if (auto preset = text("selectionPreset")) out["selectionPreset"] = *preset;
    if (auto label = text("label")) out["label"] = *label;
    // The JSON library keeps unsigned and signed integers as separate kinds, so a count stored as
    // signed 4 needs the second branch. A negative or fractional count is left out.
    if (auto count = op.find("previewRegionCount"); count != op.end() && count->is_number_unsigned()) {
      out["previewRegionCount"] = count->get<uint64_t>();
    } else if (count != op.end() && count->is_number_integer() && count->get<int64_t>() >= 0) {
      out["previewRegionCount"] = count->get<int64_t>();
    }
    break;
  }
  return out;
}

Result<nlohmann::json> host_document_state_body(const AppState& state, const DocumentStateQuery& query,
                                                std::optional<history::OpenContext>* context_out) {
  const HostDocumentReport report{query.active_document_path, query.photoshop_document_title,
                                  query.photoshop_document_id, query.photoshop_document_saved};
  // The sync comes first so that the context loaded next reflects the document the host has open
  // now. Its failure ends the request, since the reply would otherwise describe an older context.
  if (auto synced = sync_open_context_with_host_document(state, report); !synced.ok()) {
    return std::move(synced).take_failure();
  }
  std::optional<history::OpenContext> context = open_context_load_fresh(state);
  if (context) {
    // The hint is stored under the context's document before the pending session can change the
    // context, because the host's flags describe the document it just reported. A failed write is
    // only logged, and the reply goes on.
    if (auto hinted = upsert_live_guard_host_hint(state, context->drive_id, context->file_name, hint_of(query));
        !hinted.ok()) {
      std::fprintf(stderr, "[host_bridge] live_guard host hints: %s\n", hinted.error().message.c_str());
    }
  }
  // This has to run before the context is serialised: it may point the context at the session's
  // target, and both parts of the reply must speak of the same document.
  std::optional<history::PendingSemanticMergeSession> pending = pending_for_state(state, context);
  nlohmann::json document = nlohmann::json::object();
  document["hasPendingSemanticMerge"] = pending.has_value();
  document["openContext"] = context ? open_context_for_host(state, *context) : nlohmann::json(nullptr);
  document["pendingSemanticMerge"] = pending ? pending_semantic_merge_for_host(*pending) : nlohmann::json(nullptr);
  // Copied out after the last change, so the team lock is looked up for the document the reply
  // describes.
  if (context_out) *context_out = context;
  return bridge_reply(true, nullptr, nlohmann::json{{"documentState", std::move(document)}, {"liveGuardEnabled", false}});
}

void add_team_file_lock(const AppState& state, const std::optional<history::OpenContext>& context,
                        nlohmann::json& reply) {
  // A null pointer stands for no context. The member is added beside documentState only when a
  // lock entry comes back, so a reply without it means that none was found.
  if (auto lock = history::team_file_lock_for_document(state, context ? &*context : nullptr)) {
    reply["teamFileLock"] = std::move(*lock);
  }
}

}  // namespace kelvo
