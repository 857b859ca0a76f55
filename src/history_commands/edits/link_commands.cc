/*
 * Moves a file's history to another name on the same drive and logs the move when it took place.
 * The arguments are checked first, then a command frame is entered, and
 * watch::file_identity_link_history does the work and reports whether it applied.
 */
#include "history_commands/edits/link_commands.h"

#include <utility>

#include "base/io_error.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history/index/history_index_file.h"
#include "watch/file_identity.h"

namespace kelvo::history_commands {

Result<history::FileHistoryLinkResult> history_link_file_history(AppState& state, const std::string& drive_id,
                                                                 const std::string& from_file_name,
                                                                 const std::string& to_file_name) {
  auto drive_from = validate_drive_file_args(drive_id, from_file_name);
  if (!drive_from.ok()) return std::move(drive_from).take_failure();
  auto to = validate_id_arg(to_file_name);
  if (!to.ok()) return std::move(to).take_failure();
  // The drive id passes two checks: the general argument check above, then the conversion to the
  // DriveId type that the link call takes.
  auto drive = DriveId::from_arg(drive_from->first);
  if (!drive.ok()) return std::move(drive).take_failure();
  const std::string& from = drive_from->second;

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto linked = watch::file_identity_link_history(state, *drive, from, *to);
  if (!linked.ok()) return failure(io_error_code(linked.error()));
  // A skipped link leaves nothing to log, yet its result is still returned below as a success, so
  // callers must look at applied.
  if (linked->applied) {
    frame->add_activity("history.file_history_link",
                        {{"driveId", drive_from->first},
                         {"fromFileName", from},
                         {"toFileName", *to},
                         {"versionsAfter", linked->versions_after},
                         {"stableFileId", linked->stable_file_id ? nlohmann::json(*linked->stable_file_id)
                                                                 : nlohmann::json(nullptr)}});
  }
  return std::move(linked).value();
}

}  // namespace kelvo::history_commands
