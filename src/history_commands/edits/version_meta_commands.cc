/*
 * Edits what is attached to a stored version: pin, note, tags, milestone and annotations. Each
 * command checks its arguments, enters a frame, changes the history and then copies the changed
 * version to the timeline archive; the annotation commands also send it to the cloud copy. The
 * history is the one that decides, so a failed copy is reported on standard error and the command
 * still succeeds. Only the meta command turns to the archive when the history lacks the version.
 */
#include "history_commands/edits/version_meta_commands.h"

#include <iostream>
#include <utility>

#include "activity/activity_log.h"
#include "archive/archive_writers.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/input_checks.h"
#include "history/hooks/cloud_version_edits.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/versions/version_annotation_edits.h"
#include "history/versions/version_meta_update.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {
namespace {

// Indexes the changed version in the timeline archive; a failure is one line on
// standard error.
void mirror_into_archive(const AppState& state, const std::string& drive_id, const std::string& file_name,
                         const history::LocalHistoryVersion& version, std::string_view failed_line) {
  // The upsert takes a whole history, but only the drive and file name are filled in here, to say
  // which file the version belongs to.
  history::LocalHistory keys;
  keys.drive_id = drive_id;
  keys.file_name = file_name;
  if (auto done = archive::timeline_archive_upsert_version(state, keys, version); !done.ok()) {
    std::cerr << failed_line << done.error().message << "\n";
  }
}

// Sends the changed annotations to the cloud copy of the version, when it has one.
void mirror_into_cloud(const AppState& state, const history::LocalHistoryVersion& version,
                       std::string_view failed_line) {
  if (!version.cloud_version_id) return;
  auto cloud_id = trim_unicode_whitespace(*version.cloud_version_id);
  // A cloud id of nothing but whitespace is treated as no cloud copy, so no request is sent for
  // it.
  if (cloud_id.empty()) return;
  if (auto sent = history::cloud_history_patch_version(state, cloud_id, version); !sent.ok()) {
    std::cerr << failed_line << sent.error() << "\n";
  }
}

// The archive's answer for a version the history does not hold; `store_code` is the
// history's own code, returned when the archive cannot stand in.
Result<history::LocalHistoryVersion> update_meta_in_archive(
    const AppState& state, const std::string& drive_id, const std::string& file_name,
    const std::string& version_id, const history::VersionMetaUpdate& update, std::string store_code) {
  // These tests ask whether a field was given, not whether it is true: is_milestone set to false
  // still enters this block.
  if (update.is_milestone || update.milestone_title) {
    std::optional<std::string> title;
    if (update.milestone_title) {
      auto trimmed = trim_unicode_whitespace(*update.milestone_title);
      // The title is stored trimmed, so " v2 " becomes "v2", and a blank title is the same as
      // none.
      if (!trimmed.empty()) title = std::string(trimmed);
    }
    auto changed = archive::timeline_archive_set_milestone(state, drive_id, file_name, version_id, title);
    if (!changed.ok()) return failure(io_error_code(changed.error()));
    // False means the archive changed no row for this version, and the code goes on to the other
    // fields.
    if (*changed) {
      // The answer is built from the request, not read back from the archive. Fields other than
      // the id and the milestone pair keep their defaults, so a caller must not take them for the
      // version's real values.
      history::LocalHistoryVersion only_milestone;
      only_milestone.id = version_id;
      only_milestone.is_milestone = title.has_value();
      if (title) only_milestone.milestone_title = *title;
      return only_milestone;
    }
  }
  // As above, presence is what counts: pinned given as false is a request to unpin and reaches the
  // archive.
  if (update.pinned || update.note || update.tags) {
    archive::ArchiveMetaChange change{update.pinned, update.note, update.tags};
    auto rebuilt = archive::timeline_archive_update_version_meta(state, drive_id, file_name, version_id, change);
    if (!rebuilt.ok()) return failure(io_error_code(rebuilt.error()));
    // The outer layer is the call's success and the inner one the rebuilt version, which is empty
    // when the archive could not supply it.
    if (*rebuilt) return std::move(**rebuilt);
  }
  // Reached when the archive had nothing to change, so the caller sees the code the history gave
  // at the start.
  return failure(std::move(store_code));
}

// Owns its strings, so the commands can use the checked values after the validation results are
// gone.
struct CheckedVersionArgs {
  std::string drive_id;
  std::string file_name;
  std::string version_id;
};

// Shared by the three commands so that they accept the same identifiers. The drive and file are
// checked before the version id, which settles the code returned when several are wrong.
Result<CheckedVersionArgs> check_version_args(const std::string& drive_id, const std::string& file_name,
                                              const std::string& version_id) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  auto id = validate_id_input(version_id);
  if (!id.ok()) return std::move(id).take_failure();
  return CheckedVersionArgs{std::move(drive_file->first), drive_file->second.str(), std::move(*id)};
}

}  // namespace

Result<history::LocalHistoryVersion> history_update_version_meta(
    AppState& state, const std::string& drive_id, const std::string& file_name, const std::string& version_id,
    std::optional<bool> pinned, std::optional<std::string> note, std::optional<std::vector<std::string>> tags,
    std::optional<bool> is_milestone, std::optional<std::string> milestone_title) {
  auto args = check_version_args(drive_id, file_name, version_id);
  if (!args.ok()) return std::move(args).take_failure();
  // Runs before the frame is entered and before note, tags and title are moved into the update,
  // after which these parameters must not be read.
  if (auto limits = validate_annotation_input(note, tags, milestone_title); !limits.ok()) {
    return std::move(limits).take_failure();
  }

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  (void)activity_log_ensure(state.root);  // a log that cannot be made fails nothing
  auto config = history::get_history_storage_pools_config(state);

  // Fields that were not given stay empty. The update is passed on without being moved, because
  // the archive fallback may need it after the history has turned it down.
  history::VersionMetaUpdate update{pinned, std::move(note), std::move(tags), is_milestone,
                                    std::move(milestone_title), std::nullopt};
  auto changed = history::history_apply_version_meta(state, args->drive_id, args->file_name, args->version_id,
                                                     update, config);
  if (!changed.ok()) {
    std::string code = io_error_code(changed.error());
    // Only these two codes mean the history does not hold the version. Another failure is returned
    // as it is, so the archive is not edited in place of a history that merely failed to load or
    // save.
    if (code != "version_not_found" && code != "path_not_found") return failure(std::move(code));
    // This path ends the command: it adds no activity entry and needs no mirroring, since the
    // archive itself was what changed.
    return update_meta_in_archive(state, args->drive_id, args->file_name, args->version_id, update,
                                  std::move(code));
  }
  // The values come from the saved version, not the request: changing only the tags of a pinned
  // version logs pinned as true. The note's text stays out of the log, which records just whether
  // there is one.
  frame->add_activity("history.version_meta", {{"driveId", args->drive_id},
                                               {"fileName", args->file_name},
                                               {"versionId", args->version_id},
                                               {"pinned", changed->pinned},
                                               {"hasNote", !is_blank(changed->note)}});
  mirror_into_archive(state, args->drive_id, args->file_name, *changed, "timeline_archive meta sync failed: ");
  return std::move(changed).value();
}

// Adds a note with optional tags to a version. The history is changed first, and the version it
// returns is what goes to the archive and the cloud, so both copies reflect the saved state.
Result<history::LocalHistoryVersion> history_append_version_annotation(AppState& state, const std::string& drive_id,
                                                                       const std::string& file_name,
                                                                       const std::string& version_id,
                                                                       const std::string& note,
                                                                       std::optional<std::vector<std::string>> tags) {
  auto args = check_version_args(drive_id, file_name, version_id);
  if (!args.ok()) return std::move(args).take_failure();
  // No tags and an empty list are the same from here on, so the append gets a plain list in both
  // cases.
  std::vector<std::string> tag_list = tags ? std::move(*tags) : std::vector<std::string>{};
  if (auto limits = validate_annotation_input(note, tag_list, std::nullopt); !limits.ok()) {
    return std::move(limits).take_failure();
  }

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto config = history::get_history_storage_pools_config(state);
  auto changed = history::history_annotation_append_core(state, args->drive_id, args->file_name, args->version_id,
                                                         note, tag_list, config);
  // There is no archive fallback for annotations: a version the history does not hold is a
  // failure, and nothing is mirrored.
  if (!changed.ok()) return failure(io_error_code(changed.error()));
  mirror_into_archive(state, args->drive_id, args->file_name, *changed, "timeline_archive annotation sync failed: ");
  mirror_into_cloud(state, *changed, "cloud annotation push failed: ");
  return std::move(changed).value();
}

// Removes one annotation by its id and follows the same path as the append, down to the two
// copies.
Result<history::LocalHistoryVersion> history_delete_version_annotation(AppState& state, const std::string& drive_id,
                                                                       const std::string& file_name,
                                                                       const std::string& version_id,
                                                                       const std::string& annotation_id) {
  auto args = check_version_args(drive_id, file_name, version_id);
  if (!args.ok()) return std::move(args).take_failure();

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto config = history::get_history_storage_pools_config(state);
  auto changed = history::history_annotation_delete_core(state, args->drive_id, args->file_name, args->version_id,
                                                         annotation_id, config);
  // Returning here keeps the archive and the cloud from receiving a version whose deletion did not
  // go through in the history.
  if (!changed.ok()) return failure(io_error_code(changed.error()));
  mirror_into_archive(state, args->drive_id, args->file_name, *changed,
                      "timeline_archive annotation delete sync failed: ");
  // Sends the version as it stands after the removal, through the same patch call as an append, so
  // the cloud needs no separate delete request.
  mirror_into_cloud(state, *changed, "cloud annotation delete push failed: ");
  return std::move(changed).value();
}

}  // namespace kelvo::history_commands
