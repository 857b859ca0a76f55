/*
 * Prepares a semantic merge up to the point where it is stored as pending. It looks up both
 * versions, settles the working folder, tries to save the working file as a protective version,
 * and writes the source version into a temporary reference copy. From the picks and that copy it
 * builds the operations and the summary, then creates a branch if the save mode asks for one, and
 * finally stores the session and logs the activity. A separate function clears old reference
 * copies while sparing the one the stored session names.
 */
#include "semantic_merge/merge_preparation.h"

#include <sys/stat.h>

#include <algorithm>

#include "activity/activity_log.h"
#include "archive/version_location.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "core/command_frame.h"
#include "core/json_file.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/branches/branches.h"
#include "history/documents/document_get.h"
#include "history/documents/pending_semantic_merge_file.h"
#include "history/documents/pending_semantic_merge_session.h"
#include "history/records/pending_semantic_merge_records.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/restore_commands.h"
#include "history_commands/restore/version_content_write.h"
#include "history_commands/restore/working_file_sources.h"
#include "os/folders/private_temp_dir.h"
#include "semantic_merge/layer_merge_candidates.h"
#include "semantic_merge/merge_operations.h"
#include "semantic_merge/merge_versions.h"
#include "semantic_merge/reference_copy.h"

namespace kelvo::semantic_merge {
namespace {

namespace fs = std::filesystem;

// Counts over the whole list, while usable_layer_candidates stops at its cap. With 15 named picks
// the summary and the activity say 15, and the session operation's label says 12.
size_t named_candidates(const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& candidates) {
  if (!candidates) return 0;
  return size_t(std::count_if(candidates->begin(), candidates->end(), [](const MergeSemanticLayerSelectionInput& c) {
    return !trim_unicode_whitespace(c.layer_id).empty() && !trim_unicode_whitespace(c.label).empty();
  }));
}

}  // namespace

// Layers take precedence over regions: 2 layers and 3 regions give the sentence about 2 layers.
// Both ids are turned into branch titles first, so the text shows titles in place of ids.
std::string semantic_merge_summary(std::string_view source_branch_id, std::string_view target_branch_id,
                                   size_t layer_count, uint32_t region_count) {
  const std::string source = history::branch_title_for_id(source_branch_id);
  const std::string target = history::branch_title_for_id(target_branch_id);
  if (layer_count > 0) {
    return source + "의 선택 레이어 " + std::to_string(layer_count) + "개를 " + target +
           "에서 PSD semantic merge로 이어 작업했어요.";
  }
  if (region_count > 0) {
    return source + "의 선택 영역 " + std::to_string(region_count) + "개를 " + target +
           "에서 PSD semantic merge로 이어 작업했어요.";
  }
  return source + " 내용을 " + target + "에서 PSD semantic merge로 이어 작업했어요.";
}

// `branches` is filled in as the work proceeds, not at the end: `previous` once the document is
// loaded, `created` once a branch exists. A caller can therefore read both after a failure too.
Result<SemanticMergePreparation> prepare_semantic_merge(AppState& state, SemanticMergeRequest request,
                                                        SemanticMergeBranches& branches) {
  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame) return std::move(frame).take_failure();
  // These refer into `request`, which is held by value, so they last for the whole call. Of its
  // members only `candidates` is moved away later.
  const std::string& drive = request.drive_id;
  const std::string& file = request.file_name;
  constexpr history::LocalHistoryGetOptions kView{.resolve_pool_refs = true};
  auto doc = history::local_history_get(state, drive, file, kView);
  if (!doc) return failure(io_error_code(doc.error()));
  branches.previous = merge_active_branch(*doc);
  // The pointers come from `doc`, so it must not be reloaded or replaced before their last use, in
  // the summary below.
  const history::LocalHistoryVersion* source = merge_version(*doc, request.source_version_id);
  if (!source) return failure("version_not_found");
  const history::LocalHistoryVersion* target = merge_version(*doc, request.target_version_id);
  if (!target) return failure("version_not_found");

  auto drives = load_drives(state.root);
  if (!drives) return failure(io_error_code(drives.error()));
  // The working folder: the registered drive's own, else the one its restores and
  // portable workspaces show.
  const Drive* registered = history_commands::find_drive_by_id(*drives, drive);
  std::optional<fs::path> work_folder =
      registered ? history_commands::drive_mount_folder(*registered) : std::nullopt;
  // Reached when the drive is not registered, and also when it is registered but gives no mount
  // folder.
  if (!work_folder) work_folder = history_commands::resolve_drive_root(state, *drives, drive, file);
  if (!work_folder) return failure(std::string(kPrepareNoFolderMessage));
  // Only the check matters here and the joined path is dropped: a file name that cannot be joined
  // to the folder ends the preparation before the protective version or any copy is made.
  if (auto joined = history_commands::join_relative_checked(*work_folder, file); !joined) {
    return std::move(joined).take_failure();
  }
  // The working file is opened beneath that folder, as the drive's.
  Drive working_drive = registered ? *registered : Drive{};
  // The changes go to a local copy, so the registered drive keeps its own settings. Both values
  // must be set, because an unregistered drive starts out default-made and the folder may come
  // from the fallback.
  working_drive.id = drive;
  working_drive.local_mount_path = work_folder->string();
  const auto config = history::get_history_storage_pools_config(state);

  // The protective version; its failure, or a missing working file, leaves none.
  SemanticMergePreparation result;
  // Both tests are needed: opening can fail, and it can also succeed without a valid file. In
  // either case the merge goes on and backup_version_id stays empty.
  if (auto working = history_commands::open_local_working_file(state, working_drive, file);
      working && working->file.valid()) {
    capture::RecordVersionRequest backup;
    backup.drive_id = drive;
    backup.file_name = file;
    backup.reason = "risk_checkpoint";
    backup.risk_detail = std::string(kPrepareBackupDetail);
    backup.pools_config = config;
    working->give_to(backup);
    if (auto recorded = capture::record_local_version(state, backup)) result.backup_version_id = recorded->item.id;
  }

  // Merging a version into itself needs no reference copy, so reference_path stays none and the
  // later steps have only the stored operations to work from.
  if (request.source_version_id != request.target_version_id) {
    auto folder = desktop::ensure_private_temp_dir();
    if (!folder) return std::move(folder).take_failure();
    auto copy = create_reference_copy_file(*folder, file, now_ms());
    if (!copy) return std::move(copy).take_failure();
    // The copy file already exists at this point, so each failure from here to the end of the
    // block removes it before returning.
    auto located =
        archive::resolve_version_source(state, drive, file, source->id, source->cloud_version_id, *doc);
    if (!located) {
      fs::remove(*copy);
      return std::move(located).take_failure();
    }
    auto written = history_commands::write_version_content(state, *located, *copy, true);
    if (!written) {
      // An error from the removal is ignored so that the caller gets the reason the write failed.
      std::error_code ignored;
      fs::remove(*copy, ignored);
      return std::move(written).take_failure();
    }
    // Set only after the content is completely written, so the steps below never read a partial
    // copy.
    result.reference_path = *copy;
  }

  std::optional<std::vector<nlohmann::json>> stored;
  if (source->semantic_operations) stored = *source->semantic_operations;
  // This has to run before the group step, which takes the filled picks. It also empties
  // request.candidates by the move, so everything after it must use `candidates`.
  auto candidates = fill_layer_selection_siblings(file, stored, result.reference_path, std::move(request.candidates));
  const auto groups = group_placement_candidates(file, stored, result.reference_path, candidates);
  const size_t layer_count = named_candidates(candidates);
  const std::string summary = semantic_merge_summary(merge_version_branch(*source), merge_version_branch(*target), layer_count,
                                                     request.preview_region_count);
  auto operations =
      build_semantic_merge_operations(request.source_version_id, request.target_version_id, request.save_mode,
                                      request.preview_region_count, request.selection_preset, candidates, groups);

  // Any save mode but "continue" stays on the branch that was active when the document was read.
  result.branch_id = branches.previous;
  // The branch is created after the operations are built, which leaves storing the session as the
  // only later step that can still return a failure.
  if (request.save_mode == "continue") {
    auto made = history::history_branch_create_core(state, drive, file, request.target_version_id, std::nullopt,
                                                    true, config);
    if (!made) return failure(io_error_code(made.error()));
    result.branch_id = made->branch_id;
    branches.created = made->branch_id;
  }

  history::PendingSemanticMergeSession session;
  session.drive_id = drive;
  session.file_name = file;
  session.source_version_id = request.source_version_id;
  session.target_version_id = request.target_version_id;
  // Paths need not be UTF-8 but JSON text must be, hence the lossy conversion.
  session.reference_path = result.reference_path ? utf8_lossy(result.reference_path->string()) : "";
  session.reference_file_name = result.reference_path ? utf8_lossy(result.reference_path->filename().string()) : "";
  session.save_mode = request.save_mode;
  session.branch_id = result.branch_id;
  // The target comes first and the source second, but only when they differ: source A and target B
  // give [B, A], while A into A gives [A] without a duplicate parent.
  session.parent_ids = {request.target_version_id};
  if (request.source_version_id != request.target_version_id) session.parent_ids.push_back(request.source_version_id);
  session.summary = summary;
  // When the bound leaves no operations, the session is still stored, with an empty list.
  session.semantic_operations = operations.value_or(std::vector<nlohmann::json>{});
  session.auto_apply_requested = request.auto_apply_requested;
  session.prepared_at_ms = now_ms();
  // From this write on the merge is pending. The activity comes after it, so a session that could
  // not be stored is not logged as prepared.
  if (IoStatus written = write_json_atomic(state.root, kPendingSemanticMergeRel, session); !written.ok()) {
    return failure(io_error_code(written.error()));
  }

  frame->add_activity(std::string(kPrepareActivity),
                      {{"driveId", drive},
                       {"fileName", file},
                       {"sourceVersionId", request.source_version_id},
                       {"targetVersionId", request.target_version_id},
                       {"referencePath", session.reference_path},
                       {"referenceFileName", session.reference_file_name},
                       {"saveMode", request.save_mode},
                       {"branchId", result.branch_id},
                       {"backupVersionId", result.backup_version_id ? nlohmann::json(*result.backup_version_id)
                                                                     : nlohmann::json(nullptr)},
                       {"previewRegionCount", request.preview_region_count},
                       {"semanticLayerCandidateCount", layer_count},
                       {"autoApplyRequested", request.auto_apply_requested}});
  frame->finish();
  return result;
}

// The stored session's reference copy is passed along as the one still in use. The outcome of the
// cleanup is dropped on purpose, so callers are not told when a removal fails.
void remove_stale_merge_reference_copies(const AppState& state) {
  std::optional<std::string> live;
  if (auto session = history::load_pending_semantic_merge(state.root); session.ok() && !session->reference_path.empty()) {
    live = session->reference_path;
  }
  (void)remove_stale_reference_copies(desktop::private_temp_dir_path(), live, now_ms());
}

}  // namespace kelvo::semantic_merge
