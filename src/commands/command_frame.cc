/*
 * Runs a command's file work as one stretch under the I/O lock: enter takes it and runs the
 * preparing steps, the body queues activity and events, and finish writes the activity, releases
 * the guard and emits.
 */
#include "commands/command_frame.h"

#include "foundation/activity_log.h"
#include "foundation/app_handle.h"

namespace kelvo {

Result<CommandFrame> CommandFrame::enter(AppState& state, std::initializer_list<EnsureStep> ensure) {
  IoLock::Guard guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  for (const auto& step : ensure) {
    // Steps run in the given order and the first failure ends the entry; what earlier steps did
    // stays.
    if (auto done = step(state.root); !done.ok()) return failure(io_error_code(done.error()));
  }
  return CommandFrame(state.root, std::move(guard));
}

void CommandFrame::add_activity(std::string kind, nlohmann::json meta) {
  activity_.emplace_back(std::move(kind), std::move(meta));
}

void CommandFrame::add_event(std::string name, std::string payload_json) {
  events_.emplace_back(std::move(name), std::move(payload_json));
}

void CommandFrame::finish() {
  // A second finish, or one after abandon, does nothing, so nothing is logged or emitted twice.
  if (finished_) return;
  finished_ = true;
  for (auto& [kind, meta] : activity_) (void)activity_log_append(root_, kind, std::move(meta));
  // Released only after the log is written, and before listeners run.
  guard_.release();
  if (events_.empty()) return;
  if (auto app = global_app_handle()) {
    for (const auto& [name, payload] : events_) app->emit(name, payload);
  }
}

void CommandFrame::abandon() {
  finished_ = true;
  guard_.release();
}

Status ensure_under_io_lock(AppState& state, std::initializer_list<EnsureStep> ensure) {
  auto frame = CommandFrame::enter(state, ensure);
  if (!frame.ok()) return std::move(frame).take_failure();
  frame->abandon();
  return {};
}

}  // namespace kelvo
