/*
 * Records the working file as a new version on the active branch and makes it a merge commit of
 * that branch and a source branch. The history is read first to settle the active branch, both
 * heads and the summary, then the working file is located, and a single capture request carries
 * content, summary and patch together. Refusals found before the capture leave no new version
 * behind. The read handle is passed on to the capture, so it must outlive that call.
 */
#include "history_commands/edits/merge_commands.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "drives/drive_registry.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_get.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_append.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/working_file_sources.h"
#include "webdav/sync/remote_folder_access.h"

namespace kelvo::history_commands {
namespace {

// What the capture records the working file from: the local file opened beneath its
// drive folder, its downloaded bytes, or neither.
struct WorkingFile {
  // Stays default-constructed when the content was downloaded or when there is no content to
  // record.
  LocalWorkingFile local;
  std::optional<std::string> bytes;
};

// Text counts as set only when it is present and not blank, so a mount path of spaces is treated
// like none.
bool is_set(const std::optional<std::string>& text) { return text && !is_blank(*text); }

// Finds the content in one of three ways: a download for a WebDAV drive, an opened file for a
// drive with a local folder, or an empty WorkingFile. The empty one is a success, not an error.
Result<WorkingFile> locate_working_file(const AppState& state, const std::string& drive_id,
                                        const std::string& file_name) {
  auto drives = load_drives(state.root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  auto drive = std::find_if(drives->begin(), drives->end(), [&](const Drive& d) { return d.id == drive_id; });
  // A drive missing from the registry does not stop the merge; the commit is then recorded without
  // content.
  if (drive == drives->end()) return WorkingFile{};
  // Tested before the mount path, so a WebDAV drive is downloaded from even if it has a local path
  // set.
  if (webdav::is_webdav_drive(*drive)) {
    auto route = working_file_route(state, *drive, file_name);
    if (!route.ok()) return std::move(route).take_failure();
    auto bytes = read_webdav_working_file(*route, file_name);
    if (!bytes.ok()) return failure(io_error_code(bytes.error()));
    return WorkingFile{{}, std::move(bytes).value()};
  }
  if (!is_set(drive->local_mount_path)) return WorkingFile{};
  // Only the check matters here and the joined path is dropped. It refuses a name that leaves the
  // folder before any attempt to open the file.
  if (auto path = join_relative_checked(std::filesystem::path(*drive->local_mount_path), file_name); !path.ok())
    return std::move(path).take_failure();
  auto local = open_local_working_file(state, *drive, file_name);
  if (!local.ok()) return std::move(local).take_failure();
  return WorkingFile{std::move(local).value(), std::nullopt};
}

// Compares ids exactly and returns null when none matches. The pointer refers into doc.branches,
// so it lasts only while that document is alive and its list unchanged.
const history::LocalHistoryBranch* branch_with_id(const history::LocalHistory& doc, std::string_view id) {
  auto it = std::find_if(doc.branches.begin(), doc.branches.end(),
                         [&](const history::LocalHistoryBranch& b) { return b.branch_id == id; });
  return it == doc.branches.end() ? nullptr : &*it;
}

}  // namespace

// With titles A and B and the label "x", the result is A의 최신 변경 "x"을 B에 합쳤어요. Without a label it
// speaks of A's latest version instead of quoting a change.
std::string merge_summary_text(std::string_view source_branch_id, std::string_view target_branch_id,
                               const std::optional<std::string>& label) {
  const std::string source = history::branch_title_for_id(source_branch_id);
  const std::string target = history::branch_title_for_id(target_branch_id);
  if (label) return source + "의 최신 변경 \"" + *label + "\"을 " + target + "에 합쳤어요.";
  return source + "의 최신 버전을 " + target + "에 합쳤어요.";
}

Result<history::RecentFileItem> history_merge_branch(AppState& state, const std::string& drive_id,
                                                     const std::string& file_name,
                                                     const std::string& source_branch_id) {
  auto drive_file = validate_drive_file_args(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  auto source_id = validate_id_arg(source_branch_id);
  if (!source_id.ok()) return std::move(source_id).take_failure();
  const auto& [drive, file] = *drive_file;

  auto frame = CommandFrame::enter(state, {history::history_index_ensure, ensure_drives_file, activity_log_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  // The file's history is read once: the view comes from a read handle, which the
  // capture then takes over as its write handle.
  constexpr history::LocalHistoryGetOptions kView{.resolve_pool_refs = true};
  auto history = history::FileHistory::open_for_read(state, drive, history::FileKey::of(file));
  // A read handle that fails to open is not an error yet. The view is then loaded without one, and
  // that load decides whether the command goes on.
  auto doc = history.ok() ? history::local_history_get(state, drive, file, *history, kView)
                          : history::local_history_get(state, drive, file, kView);
  if (!doc.ok()) return failure(io_error_code(doc.error()));

  std::string active_id = doc->active_branch_id ? std::string(trim_unicode_whitespace(*doc->active_branch_id)) : "";
  // A missing or blank active branch means "main", so merging "main" into such a history is
  // refused below as merging a branch into itself.
  if (active_id.empty()) active_id = "main";
  if (active_id == *source_id) return failure("invalid_input");

  // The active branch may have no record or no head yet. The merge still goes ahead, with the
  // source head as its only parent.
  std::optional<std::string> target_head;
  if (const auto* target = branch_with_id(*doc, active_id); target && target->head_version_id) {
    target_head = target->head_version_id;
  }
  const auto* source = branch_with_id(*doc, *source_id);
  // Unlike the target, the source must have a head, since without one there is nothing to merge.
  if (!source || !source->head_version_id) return failure("branch_not_found");
  const std::string source_head = *source->head_version_id;

  auto head_version = std::find_if(doc->versions.begin(), doc->versions.end(),
                                   [&](const history::LocalHistoryVersion& v) { return v.id == source_head; });
  // A head id with no matching version does not stop the merge; the label helper is handed null
  // instead of a version.
  const auto label = short_label_from_text(head_version == doc->versions.end() ? nullptr : &*head_version);
  const std::string summary = merge_summary_text(*source_id, active_id, label);

  // Comes after the branch checks, so a merge that is bound to be refused does not download the
  // file first.
  auto working = locate_working_file(state, drive, file);
  if (!working.ok()) return std::move(working).take_failure();
  auto config = history::get_history_storage_pools_config(state);

  // The recorded version is made the merge commit in the capture's one save (which
  // drops a parent naming the new version itself).
  std::vector<std::string> parents;
  if (target_head && !is_blank(*target_head)) parents.push_back(*target_head);
  // The target head goes first and repeats are dropped. Heads v1 and v2 give [v1, v2], two
  // branches both at v2 give [v2], and so does a target without a head.
  if (std::find(parents.begin(), parents.end(), source_head) == parents.end()) parents.push_back(source_head);
  history::VersionPatch patch;
  patch.branch_id = active_id;
  patch.parent_ids = std::move(parents);
  patch.commit_kind = "merge";
  patch.summary = summary;

  capture::RecordVersionRequest request;
  request.drive_id = drive;
  request.file_name = file;
  request.reason = "manual_backup";
  // At most one of the two sources is filled: either the local file passes something on here, or
  // the next line moves the downloaded bytes in.
  working->local.give_to(request);
  request.content = std::move(working->bytes);
  request.risk_detail = summary;
  request.pools_config = config;
  request.new_version_patch = std::move(patch);
  // Points at the handle opened above, or is null when that failed, in which case the capture gets
  // no opened history to work with.
  request.opened = history.ok() ? &*history : nullptr;
  auto captured = capture::record_local_version(state, request);
  if (!captured.ok()) return failure(io_error_code(captured.error()));
  // Refers into captured->item, so the log entry must be written before the item is moved out in
  // the return.
  const std::string& merge_id = captured->item.id;

  frame->add_activity("history.branch_merge", {{"driveId", drive},
                                               {"fileName", file},
                                               {"branchId", active_id},
                                               {"sourceBranchId", *source_id},
                                               {"historyEventId", merge_id}});
  return std::move(captured->item);
}

}  // namespace kelvo::history_commands
