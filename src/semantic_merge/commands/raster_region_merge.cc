/*
 * Merges chosen regions between two stored versions of a raster image, writes the result over the
 * working file and records it as a merge version. The arguments, the history, the drive and both
 * contents are checked and the merged image is built in memory before the working file is changed.
 * Then the order matters: a backup version of the working file, an optional new branch, the file
 * replacement, and the new version with both parents. The branch active at the start is remembered
 * throughout, because a failure after a new branch was made has to switch back to it.
 */
#include "semantic_merge/commands/raster_region_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "activity/activity_log.h"
#include "archive/version_location.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/io_error.h"
#include "base/json_object_list.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/branches/branches.h"
#include "history/documents/document_get.h"
#include "history/documents/drive_folder_temp_names.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_append.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/private_temp_file.h"
#include "history_commands/restore/restore_commands.h"
#include "history_commands/restore/version_content_write.h"
#include "history_commands/restore/working_file_sources.h"
#include "semantic_merge/merge_inputs.h"
#include "semantic_merge/merge_versions.h"
#include "semantic_merge/region_geometry.h"
#include "semantic_merge/selection_operations.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::semantic_merge {
namespace {

namespace fs = std::filesystem;
using history_commands::PrivateTempFile;

// Used for the error text of unreadable layer candidates, which names the command and the
// argument.
constexpr std::string_view kCommand = "history_merge_raster_region";
constexpr size_t kPresetMax = 8192;

// Takes the error number as a value, so callers can save errno first and clean up before they
// translate it.
std::string errno_code(int err) { return io_error_code(IoError::from_errno(err)); }

// One malformed entry among those read rejects the whole list instead of being dropped, so a merge
// does not run with fewer regions than were asked for.
Result<std::vector<MergeRegionRect>> read_rects(const nlohmann::json& rects) {
  if (!rects.is_array()) return failure("invalid_input");
  std::vector<MergeRegionRect> out;
  for (const nlohmann::json& r : rects) {
    auto rect = analysis::psd::read_adapter_layer_bounds(r, "MergeRegionRect");
    if (!rect) return failure("invalid_input");
    out.push_back(*rect);
    if (out.size() == kRegionRectsMax) break;  // later entries are never looked at
  }
  // The normalized list is what the merge applies and what is counted, so the number in labels and
  // results can differ from the number of entries sent.
  return normalize_region_rects(out);
}

// A registered RestoreBackupFaults service can make the merge behave as if the backup had failed;
// with none registered there is no fault.
std::optional<std::string> backup_fault(AppState& state, std::string_view drive_id, std::string_view file_name) {
  auto* faults = state.services->find<history_commands::RestoreBackupFaults>();
  return faults ? faults->backup_fault(drive_id, file_name) : std::nullopt;
}

// Writes `bytes` over the working file `entry` names: a new file beside it (created
// exclusively, never through a link, with the working file's permission bits), synced,
// renamed over the working file, and the folder synced. On failure the temporary file
// is removed and the working file is as it was.
Status replace_working_file(const BeneathEntry& entry, std::string_view bytes, mode_t mode) {
  // The temporary file and the rename both go through this open folder descriptor, so they stay in
  // the folder that was opened even if its path is renamed meanwhile.
  const int folder = entry.folder.get();
  const std::string temp = history::restore_temp_name(fs::path(entry.name).stem().string(), ::getpid(), now_ms());
  // The mask keeps the permission and special bits and drops the file type that fstat also
  // reports: 0100644 becomes 0644.
  UniqueFd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (!out.valid()) return failure(errno_code(errno));
  auto remove_temp = [&] { ::unlinkat(folder, temp.c_str(), 0); };
  if (IoStatus written = write_all(out.get(), bytes); !written.ok()) {
    remove_temp();
    return failure(io_error_code(written.error()));
  }
  // The data is flushed before the rename; otherwise a crash could leave the working name pointing
  // at a file whose bytes had not reached the disk.
  if (::fsync(out.get()) != 0) {
    // errno is saved before the cleanup because unlinkat may overwrite it, and the caller should
    // get the error of the step that failed.
    const int err = errno;
    remove_temp();
    return failure(errno_code(err));
  }
  // Closing is checked as well, since some file systems report a write error only at this point,
  // when the old working file is still in place.
  if (const int err = out.close_now(); err != 0) {
    remove_temp();
    return failure(errno_code(err));
  }
  // Source and destination lie in the same folder, so the rename replaces the name in one step: a
  // reader opens either the old file or the new one, not a partly written one.
  if (::renameat(folder, temp.c_str(), folder, entry.name.c_str()) != 0) {
    const int err = errno;
    remove_temp();
    return failure(errno_code(err));
  }
  ::fsync(folder);
  return {};
}

// The region operation first, then the picked layers' operations, bounded.
std::vector<nlohmann::json> merge_operations(const std::optional<std::string>& preset, uint64_t count,
                                             const std::string& save_mode, const std::string& source_id,
                                             const std::string& target_id,
                                             const std::optional<std::vector<MergeSemanticLayerSelectionInput>>& picks) {
  std::vector<nlohmann::json> ops;
  // This entry describes the merge as a whole and is present whether or not layers were picked; an
  // absent preset is written as null so that the key remains.
  ops.push_back({{"label", region_merge_label(preset, count)},
                 {"opType", "merge_region_selection"},
                 {"regionCount", count},
                 {"saveMode", save_mode},
                 {"schema", 1},
                 {"selectionPreset", preset ? nlohmann::json(*preset) : nlohmann::json(nullptr)},
                 {"source", "merge_workspace"},
                 {"sourceVersionId", source_id},
                 {"targetVersionId", target_id}});
  // Appends to the same list, which keeps the region operation in front of the layer operations.
  if (picks) build_layer_selection_ops(ops, *picks);
  // If the bounded form cannot be made, the version is recorded with an empty operation list; the
  // merge itself does not fail over its description.
  return json_object_list_bounded(std::move(ops)).value_or(std::vector<nlohmann::json>{});
}

}  // namespace

// The count appears for "all" and for the fallback, not for "text" or "asset". An absent or
// unknown preset takes the last form, so three regions without a preset end in "선택 영역 3개".
std::string region_merge_label(const std::optional<std::string>& preset, uint64_t region_count) {
  if (preset && *preset == "all") return "operation:부분 병합 · 변화 영역 " + std::to_string(region_count) + "개";
  if (preset && *preset == "text") return "operation:부분 병합 · 텍스트 후보";
  if (preset && *preset == "asset") return "operation:부분 병합 · 에셋 후보";
  return "operation:부분 병합 · 선택 영역 " + std::to_string(region_count) + "개";
}

// The source branch is named first and the target second, each by the title derived from its id;
// swapping the arguments would reverse the direction the sentence describes.
std::string region_merge_summary(std::string_view source_branch_id, std::string_view target_branch_id,
                                 uint64_t region_count) {
  return history::branch_title_for_id(source_branch_id) + "의 선택 영역 " + std::to_string(region_count) + "개를 " +
         history::branch_title_for_id(target_branch_id) + "에 부분 병합했어요.";
}

// Up to the backup, failures leave the working file and the version history as they were. After
// it, an error can leave the backup version behind, and from the branch creation on errors go
// through fail_after_branch.
Result<RasterRegionMergeResult> history_merge_raster_region(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& source_version_id,
    const std::string& target_version_id, const nlohmann::json& rects, const std::optional<std::string>& save_mode_arg,
    const std::optional<std::string>& selection_preset, const std::optional<nlohmann::json>& semantic_layer_candidates) {
  auto save_mode = semantic_merge_save_mode_parse(save_mode_arg);
  if (!save_mode) return std::move(save_mode).take_failure();
  auto drive_file = validate_drive_file_args(drive_id, file_name);
  if (!drive_file) return std::move(drive_file).take_failure();
  const auto& [drive, file] = *drive_file;
  auto source_id = HistoryItemIdRule::check(source_version_id);
  if (!source_id) return std::move(source_id).take_failure();
  auto target_id = HistoryItemIdRule::check(target_version_id);
  if (!target_id) return std::move(target_id).take_failure();
  // Stays none when no candidates were sent, which later skips the layer operations and reports a
  // candidate count of 0.
  std::optional<std::vector<MergeSemanticLayerSelectionInput>> picks;
  if (semantic_layer_candidates) {
    auto read = read_layer_selection_inputs(*semantic_layer_candidates);
    if (!read) {
      return failure("invalid args `semanticLayerCandidates` for command `" + std::string(kCommand) +
                     "`: " + read.error());
    }
    picks = std::move(*read);
  }

  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame) return std::move(frame).take_failure();
  // The preset, the candidate limits, the regions and the file type are checked once the frame is
  // entered, so a failure to enter it is reported ahead of an error in any of these.
  auto preset = optional_trimmed_arg(selection_preset, kPresetMax);
  if (!preset) return std::move(preset).take_failure();
  if (auto checked = check_layer_selection_inputs(picks); !checked) return std::move(checked).take_failure();
  auto regions = read_rects(rects);
  if (!regions) return std::move(regions).take_failure();
  if (!is_raster_merge_file(file)) return failure(std::string(kRasterMergeUnsupportedMessage));

  constexpr history::LocalHistoryGetOptions kView{.resolve_pool_refs = true};
  auto doc = history::local_history_get(state, drive, file, kView);
  if (!doc) return failure(io_error_code(doc.error()));
  // Read before the backup and before any new branch, so it still names the branch the user was on
  // when the later steps need it.
  const std::string branch = merge_active_branch(*doc);
  const history::LocalHistoryVersion* source = merge_version(*doc, *source_id);
  if (!source) return failure("version_not_found");
  const history::LocalHistoryVersion* target = merge_version(*doc, *target_id);
  if (!target) return failure("version_not_found");

  auto drives = load_drives(state.root);
  if (!drives) return failure(io_error_code(drives.error()));
  const Drive* registered = history_commands::find_drive_by_id(*drives, drive);
  if (!registered) return failure("drive_not_found");
  // The merge replaces a file in a local folder by rename, so a WebDAV drive is refused before the
  // mount path is looked at.
  if (webdav::is_webdav_drive(*registered)) return failure(std::string(kRegionMergeLocalOnlyMessage));
  if (!registered->local_mount_path || is_blank(*registered->local_mount_path)) {
    return failure("restore_not_supported");
  }
  // Only the outcome of this check is used: a relative path it rejects ends the merge with its
  // error. The joined path is dropped, since the file is opened by the next call.
  if (auto joined = history_commands::join_relative_checked(fs::path(*registered->local_mount_path), file); !joined) {
    return std::move(joined).take_failure();
  }
  auto working = history_commands::open_local_working_file(state, *registered, file);
  if (!working) return std::move(working).take_failure();
  struct stat working_stat {};
  // An open file alone is not enough: place is needed later for the replacement, and the fstat
  // result supplies the mode of the new file. Folders and other special entries fail the
  // regular-file test and answer as if the path were missing.
  if (!working->file.valid() || !working->place || ::fstat(working->file.get(), &working_stat) != 0 ||
      !S_ISREG(working_stat.st_mode)) {
    return failure("path_not_found");
  }
  const auto config = history::get_history_storage_pools_config(state);

  // Both versions' bytes, through files of the private temporary folder.
  auto target_temp = PrivateTempFile::create("kelvon-merge-target", now_ms());
  if (!target_temp) return std::move(target_temp).take_failure();
  auto source_temp = PrivateTempFile::create("kelvon-merge-source", now_ms());
  if (!source_temp) return std::move(source_temp).take_failure();
  // The target is written first, so if neither version can be produced the error is the target's.
  // Each temp pointer refers to an object that outlives the loop, because the files are read back
  // below.
  for (auto [version, temp] : {std::pair{target, &*target_temp}, std::pair{source, &*source_temp}}) {
    auto located = archive::resolve_version_source(state, drive, file, version->id, version->cloud_version_id, *doc);
    if (!located) return std::move(located).take_failure();
    auto written = history_commands::write_version_content(state, *located, temp->path(), true);
    if (!written) {
      // The failure is noted in the activity log with the version it concerns before the error
      // goes back to the caller.
      history_commands::add_content_check_failed_activity(*frame, written.error(), drive, file, version->id,
                                                          "region_merge");
      return std::move(written).take_failure();
    }
  }
  // UINT64_MAX sets no practical limit, so both versions are held in memory in full, together with
  // the merged image made from them.
  auto source_bytes = read_file_capped_at(source_temp->path(), UINT64_MAX);
  if (!source_bytes) return failure(io_error_code(source_bytes.error()));
  auto target_bytes = read_file_capped_at(target_temp->path(), UINT64_MAX);
  if (!target_bytes) return failure(io_error_code(target_bytes.error()));
  // The merged bytes exist before the backup is taken, so an image that cannot be decoded or
  // merged ends the call without a new version or branch.
  auto merged = load_merge_image(*source_bytes, *target_bytes, file, *regions);
  if (!merged) return std::move(merged).take_failure();
  const uint64_t count = regions->size();

  // The protective version of the working file, on the branch active when the merge
  // began; without it nothing changes.
  if (backup_fault(state, drive, file)) return failure(std::string(kMergeBackupFailed));
  capture::RecordVersionRequest backup;
  backup.drive_id = drive;
  backup.file_name = file;
  backup.reason = "risk_checkpoint";
  backup.risk_detail = std::string(kRegionMergeBackupDetail);
  backup.pools_config = config;
  // Hands the opened working file to the backup request. Afterwards only working->place and the
  // earlier stat result are used, so code added below should not expect working->file to be
  // usable.
  working->give_to(backup);
  auto backed_up = capture::record_local_version(state, backup);
  // The underlying error is replaced by one fixed message, the same as for an injected fault, and
  // the merge stops before the working file is touched.
  if (!backed_up) return failure(std::string(kMergeBackupFailed));
  const std::string backup_id = backed_up->item.id;

  std::optional<std::string> created_branch;
  std::string record_branch = branch;
  // In this mode the result goes to a new branch starting from the target version; otherwise
  // record_branch keeps the branch that was active at the start.
  if (*save_mode == "continue") {
    auto made = history::history_branch_create_core(state, drive, file, *target_id, std::nullopt, true, config);
    if (!made) return failure(io_error_code(made.error()));
    created_branch = made->branch_id;
    record_branch = made->branch_id;
  }
  // After a failure from here on the branch active before the merge is made active again.
  auto fail_after_branch = [&](std::string code) -> Result<RasterRegionMergeResult> {
    // Without a created branch there is nothing to switch back. The result of the switch is
    // ignored so that the code passed in remains the error reported.
    if (created_branch) (void)history::history_branch_switch_core(state, drive, file, branch, config);
    return failure(std::move(code));
  };

  // The file is replaced while merged still owns its bytes; the version request further down moves
  // them away, so the two steps cannot trade places.
  if (auto replaced = replace_working_file(*working->place, *merged, working_stat.st_mode); !replaced) {
    return fail_after_branch(std::move(replaced).error());
  }

  std::vector<std::string> parents{*target_id};
  // Merging a version with itself records one parent instead of the same id twice. For different
  // versions the target comes first and the source second.
  if (*source_id != *target_id) parents.push_back(*source_id);
  history::VersionPatch patch;
  patch.branch_id = record_branch;
  patch.parent_ids = std::move(parents);
  patch.commit_kind = "merge";
  // Uses the branches the two versions belong to, not record_branch, so in "continue" mode the
  // text still names the target's own branch and not the new one.
  patch.summary = region_merge_summary(merge_version_branch(*source), merge_version_branch(*target), count);
  // *preset unwraps the checked result and passes on the optional inside it, which may be none.
  patch.semantic_operations = merge_operations(*preset, count, *save_mode, *source_id, *target_id, picks);

  capture::RecordVersionRequest result;
  result.drive_id = drive;
  result.file_name = file;
  result.reason = "saved";
  // The version is recorded from these bytes and not by reading the working file again, so a
  // program writing to that file in between does not alter what the history stores.
  result.content = std::move(*merged);
  result.risk_detail = std::string(kRegionMergeResultDetail);
  result.pools_config = config;
  result.new_version_patch = std::move(patch);
  auto recorded = capture::record_local_version(state, result);
  // The working file already holds the merged image here; its former content is kept by the backup
  // version.
  if (!recorded) return fail_after_branch(io_error_code(recorded.error()));
  const std::string merged_id = recorded->item.id;

  // Logged after the result has its id, so the entry can link the backup, both inputs and the
  // merged version. Its branchId is the branch the result was recorded on.
  frame->add_activity(std::string(kRegionMergeActivity),
                      {{"backupVersionId", backup_id},
                       {"branchId", record_branch},
                       {"driveId", drive},
                       {"fileName", file},
                       {"historyEventId", merged_id},
                       {"mergedRegionCount", count},
                       {"saveMode", *save_mode},
                       {"selectionPreset", *preset ? nlohmann::json(**preset) : nlohmann::json(nullptr)},
                       {"semanticLayerCandidateCount", picks ? picks->size() : 0},
                       {"sourceVersionId", *source_id},
                       {"targetVersionId", *target_id}});
  frame->finish();
  return RasterRegionMergeResult{merged_id, backup_id, record_branch, *save_mode, count};
}

}  // namespace kelvo::semantic_merge
