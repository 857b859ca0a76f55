/*
 * Copies the content of one stored version onto the file's active branch as a new version. The
 * arguments are validated first; then one command frame is held while the history is loaded, the
 * branch head and source version are looked up, the content is written to a temporary file and the
 * capture records that file. The history handle is shared along the way: the source lookup may
 * point into its document until the capture takes it, so what is needed later is copied out before
 * then. No version is recorded until the content has been resolved, accepted and written in full.
 */
#include "history_commands/restore/inject_commands.h"

#include "activity/activity_log.h"
#include "archive/version_location.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "capture/record_local_version.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/input_checks.h"
#include "history/branches/branch_ids.h"
#include "history/documents/document_get.h"
#include "history/documents/file_history.h"
#include "history/index/history_index_file.h"
#include "history/location/storage_pools_config.h"
#include "history/versions/version_append.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/private_temp_file.h"
#include "history_commands/restore/restore_steps.h"
#include "history_commands/restore/version_content_write.h"

namespace kelvo::history_commands {

namespace {

// The result points into `doc.versions`, so it is valid only while `doc` lives and that list is
// unchanged. The first match wins; null when no version has the id.
const history::LocalHistoryVersion* find_version(const history::LocalHistory& doc, std::string_view id) {
  for (const auto& v : doc.versions) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

}  // namespace

// The choice depends on whether a label is present, not on its text: a present but empty label
// would still give the quoted form, with nothing between the quotes.
std::string inject_summary(std::string_view source_title, const std::optional<std::string>& label,
                           std::string_view target_title) {
  if (label) {
    return std::string(source_title) + "의 버전 \"" + *label + "\"을 " + std::string(target_title) + "에 가져와 반영했어요.";
  }
  return std::string(source_title) + "의 선택 버전을 " + std::string(target_title) + "에 가져와 반영했어요.";
}

Result<history::RecentFileItem> history_inject_version(AppState& state, const std::string& drive_id,
                                                       const std::string& file_name,
                                                       const std::string& source_version_id) {
  auto names = validate_drive_file_key(drive_id, file_name);
  if (!names.ok()) return std::move(names).take_failure();
  auto source_id = validate_id_input(source_version_id);
  if (!source_id.ok()) return std::move(source_id).take_failure();
  const auto& [drive, file] = *names;

  auto frame = CommandFrame::enter(state, {history::history_index_ensure, activity_log_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  // One read of the file's history: the view and, from the same handle, the stored
  // document; the capture below takes the handle over as its write handle.
  constexpr history::LocalHistoryGetOptions kView{.resolve_pool_refs = true};
  // A failed open does not end the command: the view is then loaded without a handle, `stored`
  // stays null and the capture is given no opened history.
  auto history = history::FileHistory::open_for_read(state, drive, history::FileKey::of(file));
  auto doc = history.ok() ? history::local_history_get(state, drive, file, *history, kView)
                          : history::local_history_get(state, drive, file, kView);
  if (!doc.ok()) return failure(io_error_code(doc.error()));

  // An id of only whitespace trims to empty and so selects "main", just as a missing one does; "
  // b1 " selects "b1".
  const std::string active = doc->active_branch_id ? std::string(trim_unicode_whitespace(*doc->active_branch_id)) : "";
  const std::string target_branch = active.empty() ? "main" : active;
  // Stays empty when the target branch is not listed or has no head, which leaves the source as
  // the only parent.
  std::optional<std::string> head;
  for (const auto& b : doc->branches) {
    if (b.branch_id == target_branch) {
      head = b.head_version_id;
      break;
    }
  }
  // The stored document first, then the view, which adds what other copies know.
  const history::LocalHistory* stored = history.ok() && history->existed() ? &history->doc() : nullptr;
  // The slot's id skips both lookups, so `source` stays null and the command ends in
  // "version_not_found" even if a version carries that id.
  const bool slot = *source_id == archive::kLiveGuardSlotVersionId;
  const history::LocalHistoryVersion* source = nullptr;
  if (!slot) {
    source = stored ? find_version(*stored, *source_id) : nullptr;
    if (source == nullptr) source = find_version(*doc, *source_id);
  }
  // `source` may still be null here, because the summary is built before the check below.
  const std::string source_branch = source && source->branch_id ? *source->branch_id : "main";
  const std::string message = inject_summary(history::branch_title_for_id(source_branch),
                                             short_label_from_text(source),
                                             history::branch_title_for_id(target_branch));
  if (source == nullptr) return failure("version_not_found");

  // Declared in the function's own scope so that the file outlives the capture that reads it and
  // is removed on whichever return follows.
  auto temp = PrivateTempFile::create("kelvon-inject", detail::restore_now_ms(state));
  if (!temp.ok()) return std::move(temp).take_failure();
  auto content = archive::resolve_version_source(state, drive, file, *source_id, std::nullopt);
  if (!content.ok()) return std::move(content).take_failure();
  // A content that cannot be checked would come out of the injection as a new version
  // with a hash of its own, trusted from then on: it is restored as a copy instead.
  if (version_content_unverified(*content)) return failure(std::string(kVersionContentUnverified));
  auto written = write_version_content(state, *content, temp->path(), false);
  if (!written.ok()) {
    // Put into the frame before it is finished, so a failed content check can leave a trace
    // although no version is recorded.
    add_content_check_failed_activity(*frame, written.error(), drive, file, *source_id, "inject");
    frame->finish();
    return std::move(written).take_failure();
  }

  // The recorded version is made the injection in the capture's one save (which drops
  // a parent naming the new version itself).
  std::vector<std::string> parents;
  // With head "a" and source "b" the parents are [a, b]; with head "b" and source "b" only [b];
  // with no head, or a blank one, [b]. The head comes first, and the list is never empty.
  if (head && !is_blank(*head)) parents.push_back(*head);
  if (parents.empty() || parents.front() != *source_id) parents.push_back(*source_id);
  history::VersionPatch patch;
  patch.branch_id = target_branch;
  patch.parent_ids = parents;
  patch.commit_kind = "inject";
  patch.summary = message;
  const auto pools = history::load_history_storage_pools_config(state.root);
  capture::RecordVersionRequest record{drive, file.str(), "manual_backup", temp->path(), std::nullopt, message, pools};
  record.new_version_patch = std::move(patch);
  // The capture takes the read handle over: `stored` is not used after this.
  record.opened = history.ok() ? &*history : nullptr;
  auto recorded = capture::record_local_version(state, record);
  if (!recorded.ok()) return failure(io_error_code(recorded.error()));
  // Refers into `recorded`, which lives to the end of the function; the return copies the item
  // out.
  const history::RecentFileItem& item = recorded->item;

  // Added only once the version is recorded: "historyEventId" is the new version's id,
  // "sourceVersionId" the one its content came from.
  frame->add_activity("history.version_inject", {{"driveId", drive},
                                                 {"fileName", file},
                                                 {"branchId", target_branch},
                                                 {"sourceVersionId", *source_id},
                                                 {"historyEventId", item.id}});
  frame->finish();
  return item;
}

}  // namespace kelvo::history_commands
