#include "history_commands/maintenance/safety_commands.h"

#include "base/record_kit/record_io.h"
#include "core/argument_checks.h"
#include "core/command_frame.h"
#include "history/index/history_index_file.h"
#include "watch/orphan_histories.h"

namespace kelvo::history_commands {

namespace {

constexpr uint32_t kOrphanDefaultLimit = 100;

template <class T>
void append_array_field(std::string& object_text, std::string_view key, const std::vector<T>& list) {
  if (object_text.empty() || object_text.back() != '{') object_text += ',';
  object_text += '"';
  object_text += key;
  object_text += "\":[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) object_text += ',';
    object_text += kit::to_json_compact(list[i]);
  }
  object_text += ']';
}

}  // namespace

Result<history::SafetyStatus> history_get_safety_status(AppState& state, std::optional<std::string> drive_id) {
  auto id = optional_trimmed_arg(drive_id, kMaxIdBytes);
  if (!id.ok()) return std::move(id).take_failure();
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  auto status = history::history_index_safety_status(state.root, id->value_or(""));
  if (!status.ok()) return failure(io_error_code(status.error()));
  return std::move(status).value();
}

Result<std::vector<history::OrphanFileHistoryRow>> history_list_orphan_file_histories(
    AppState& state, DriveId drive_id, std::optional<uint32_t> limit, std::optional<std::string> exclude_file_name) {
  auto excluded = optional_trimmed_arg(exclude_file_name, std::string::npos);
  if (!excluded.ok()) return std::move(excluded).take_failure();
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  std::optional<std::string_view> excluded_name;
  if (*excluded) excluded_name = **excluded;
  auto orphans = watch::file_identity_orphan_candidates(state, drive_id, limit.value_or(kOrphanDefaultLimit),
                                                        excluded_name);
  if (!orphans.ok()) return failure(io_error_code(orphans.error()));
  return std::move(orphans).value();
}

void serialize_history_branches_field(std::string& object_text, const std::vector<history::LocalHistoryBranch>& branches) {
  append_array_field(object_text, "branches", branches);
}

void serialize_history_versions_field(std::string& object_text, const std::vector<history::LocalHistoryVersion>& versions) {
  append_array_field(object_text, "versions", versions);
}

}  // namespace kelvo::history_commands
