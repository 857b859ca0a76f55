// The foundation's commands: the activity log, settings and first run.
#include "core/command_binding.h"
#include "activity/commands/register.h"
#include "activity/activity_commands.h"

namespace kelvo {

namespace {

Result<std::vector<ActivityItem>> activity_list(AppState& state, std::optional<uint32_t> limit) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return activity_list_body(state.root, limit);
}

Status activity_clear(AppState& state) {
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return activity_clear_body(state.root);
}

Status activity_append(AppState& state, std::string kind, std::optional<nlohmann::json> meta) {
  auto request = activity_append_prepare(kind, std::move(meta));
  if (!request.ok()) return std::move(request).take_failure();
  // The interface's entries are dropped rather than waiting for a busy lock.
  auto guard = state.io_lock->try_lock();
  if (!guard) return {};
  return activity_append_write(state.root, std::move(request).value());
}

}  // namespace

void register_activity_commands(CommandTable& table) {
  table.add("activity_list", bind_command<&activity_list>({"limit"}));
  table.add("activity_clear", bind_command<&activity_clear>());
  table.add("activity_append", bind_command<&activity_append>({"kind", "meta"}));
}

}  // namespace kelvo
