/*
 * Runs the branch changes of one file's history as commands: check the arguments, enter the
 * command frame, call the store operation, then add an activity entry. Deleting, switching and
 * editing texts share change_branch_table and hand it the store call as a callback; creating has
 * its own body, as its entry carries values known only from the created branch. Create and switch
 * also move the open-version context once the store has succeeded. A failed check or store call
 * returns before the activity entry.
 */
#include "history_commands/edits/branch_commands.h"

#include <functional>
#include <utility>

#include "base/io_error.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "core/input_checks.h"
#include "history/branches/branches.h"
#include "history/index/history_index_file.h"
#include "history/location/history_location_commands.h"
#include "history/opened_copies/open_context.h"
#include "history_commands/history_command_support.h"

namespace kelvo::history_commands {
namespace {

// The longest branch id a new branch may be asked for, measured as sent.
constexpr size_t kBranchIdMaxBytes = 8192;

struct BranchArgs {
  std::string drive_id;
  std::string file_name;
  std::string branch_id;
};

// The drive and file, then the branch id (trimmed, 1 to 8192 bytes).
Result<BranchArgs> check_branch_args(const std::string& drive_id, const std::string& file_name,
                                     const std::string& branch_id) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  auto id = validate_id_arg(branch_id);
  if (!id.ok()) return std::move(id).take_failure();
  return BranchArgs{std::move(drive_file->first), drive_file->second.str(), std::move(*id)};
}

// An absent text stays absent and an empty one becomes an empty view, so the two remain distinct.
// The view points into `text`, which must outlive it.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The version a branch stands at for the open-version context: its head, else its base.
std::optional<std::string> branch_position(const history::LocalHistoryBranch& branch) {
  // With neither id the result is empty, and the callers differ: create falls back to the version
  // branched from, switch passes the absence on.
  if (branch.head_version_id) return branch.head_version_id;
  return branch.base_version_id;
}

// The frame of the commands that change one branch by its id: the I/O lock, the
// index, the pools setting, the store operation `change` (its failure is the answer),
// then the activity entry {driveId, fileName, branchId} and `extra_meta`.
Result<history::LocalHistoryBranch> change_branch_table(
    AppState& state, const BranchArgs& args, std::string kind, nlohmann::json extra_meta,
    const std::function<IoResult<history::LocalHistoryBranch>(const history::HistoryStoragePoolsConfig&)>& change) {
  // The frame lives until this function returns, so the change and its activity entry fall within
  // the same one.
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto changed = change(history::get_history_storage_pools_config(state));
  if (!changed.ok()) return failure(io_error_code(changed.error()));
  nlohmann::json meta = {{"driveId", args.drive_id}, {"fileName", args.file_name}, {"branchId", args.branch_id}};
  // Delete and switch pass {}, which is a JSON null and must be skipped, since update throws on
  // anything but an object. Keys of an object are merged in and would replace equal ones above.
  if (extra_meta.is_object()) meta.update(extra_meta);
  frame->add_activity(std::move(kind), std::move(meta));
  return std::move(changed).value();
}

}  // namespace

Result<history::LocalHistoryBranch> history_create_branch(AppState& state, const std::string& drive_id,
                                                          const std::string& file_name,
                                                          const std::string& from_version_id,
                                                          std::optional<std::string> branch_id,
                                                          std::optional<bool> switch_active) {
  auto drive_file = validate_drive_file_key(drive_id, file_name);
  if (!drive_file.ok()) return std::move(drive_file).take_failure();
  auto from = validate_id_input(from_version_id);
  if (!from.ok()) return std::move(from).take_failure();
  // Only the length is checked here: 8192 bytes pass, 8193 fail, and an empty id goes on to the
  // store.
  if (branch_id && branch_id->size() > kBranchIdMaxBytes) return failure("invalid_input");
  const bool switch_to = switch_active.value_or(true);
  // These names refer into drive_file, which must stay alive and unmoved to the end.
  const auto& [drive, file] = *drive_file;

  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto config = history::get_history_storage_pools_config(state);
  auto created = history::history_branch_create_core(state, drive, file, *from, view_of(branch_id), switch_to, config);
  if (!created.ok()) return failure(io_error_code(created.error()));
  // The branch is stored by now, so the context's result is dropped and cannot turn the command
  // into a failure.
  if (switch_to) {
    const std::string at = branch_position(*created).value_or(*from);
    (void)history::open_context_set_branch(state, drive, file, created->branch_id, at);
  }
  // The entry takes the id and type from `created`, so it must be built before the return moves
  // the record out.
  frame->add_activity("history.branch_create", {{"driveId", drive},
                                                {"fileName", file},
                                                {"fromVersionId", *from},
                                                {"branchId", created->branch_id},
                                                {"branchType", created->branch_type}});
  return std::move(created).value();
}

Result<history::LocalHistoryBranch> history_delete_branch(AppState& state, const std::string& drive_id,
                                                          const std::string& file_name,
                                                          const std::string& branch_id) {
  auto args = check_branch_args(drive_id, file_name, branch_id);
  if (!args.ok()) return std::move(args).take_failure();
  // The callback runs before change_branch_table returns, so it may hold args by reference.
  return change_branch_table(state, *args, "history.branch_delete", {}, [&](const auto& config) {
    return history::history_branch_delete_core(state, args->drive_id, args->file_name,
                                               std::string_view(args->branch_id), config);
  });
}

Result<history::LocalHistoryBranch> history_set_active_branch(AppState& state, const std::string& drive_id,
                                                              const std::string& file_name,
                                                              const std::string& branch_id) {
  auto args = check_branch_args(drive_id, file_name, branch_id);
  if (!args.ok()) return std::move(args).take_failure();
  return change_branch_table(state, *args, "history.branch_switch", {}, [&](const auto& config) {
    auto active = history::history_branch_switch_core(state, args->drive_id, args->file_name, args->branch_id, config);
    // Only a switch the store accepted moves the context, and this happens before the activity
    // entry is added. A branch with neither head nor base passes no version id.
    if (active.ok()) {
      const auto at = branch_position(*active);
      (void)history::open_context_set_branch(state, args->drive_id, args->file_name, active->branch_id, view_of(at));
    }
    return active;
  });
}

// An absent text removes the stored one, so a caller that changes only the title has to send the
// present note along with it.
Result<history::LocalHistoryBranch> history_update_branch_meta(AppState& state, const std::string& drive_id,
                                                               const std::string& file_name,
                                                               const std::string& branch_id,
                                                               std::optional<std::string> title,
                                                               std::optional<std::string> note) {
  auto args = check_branch_args(drive_id, file_name, branch_id);
  if (!args.ok()) return std::move(args).take_failure();
  // Checked before the frame is entered, so a text over its limit takes no lock and changes
  // nothing.
  if (auto limits = validate_branch_meta_input(title, note); !limits.ok()) return std::move(limits).take_failure();
  // Both keys are present whatever was sent: the title "A" without a note gives {"title": "A",
  // "note": null}.
  nlohmann::json texts = {{"title", text_or_null(title)}, {"note", text_or_null(note)}};
  return change_branch_table(state, *args, "history.branch_meta_update", std::move(texts), [&](const auto& config) {
    return history::history_branch_meta_update_core(state, args->drive_id, args->file_name, args->branch_id,
                                                    view_of(title), view_of(note), config);
  });
}

}  // namespace kelvo::history_commands
