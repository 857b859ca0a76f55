/*
 * Holds the I/O lock for the length of a command body and queues the body's side effects until it
 * ends. enter() gives a locked frame, the add functions only fill two lists, and finish() runs one
 * list on each side of the unlock.
 */
#include "core/command_frame.h"


namespace kelvo {

Result<CommandFrame> CommandFrame::enter(AppState& state, std::initializer_list<EnsureStep> ensure) {
  IoLock::Guard guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  for (const auto& step : ensure) {
    if (auto done = step(state.root); !done.ok()) return failure(io_error_code(done.error()));
  }
  // Moving the guard into the frame keeps the lock held past this return.
  return CommandFrame(state.root, state.services, std::move(guard));
}

void CommandFrame::add_activity(std::string kind, nlohmann::json meta) {
  activity_.emplace_back(std::move(kind), std::move(meta));
}

void CommandFrame::add_event(std::string name, std::string payload_json) {
  events_.emplace_back(std::move(name), std::move(payload_json));
}

void CommandFrame::finish() {
  if (finished_) return;
  // Set before the effects run, so the destructor's call after an explicit finish() returns at
  // once and appends nothing twice.
  finished_ = true;
  // A moved-from frame has no services and nothing pending.
  if (services_ && services_->record_activity) {
    for (const auto& [kind, meta] : activity_) services_->record_activity(root_, kind, meta);
  }
  guard_.release();
  if (!services_) return;
  for (const auto& [name, payload] : events_) services_->emit(name, payload);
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
