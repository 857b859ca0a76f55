/*
 * Answers the live guard queries with empty or fixed results, without looking up any guard state;
 * the two that enter a command frame fail only when entering it fails.
 */
#include "history_commands/maintenance/live_guard_query_commands.h"

#include "core/command_frame.h"
#include "history/index/history_index_file.h"

namespace kelvo::history_commands {

Status get_live_guard_active_summary(AppState&) { return {}; }

Status get_live_guard_target_file(AppState&) { return {}; }

Result<history::LiveGuardDebugInfo> get_live_guard_debug_info(AppState& state) {
  auto frame = CommandFrame::enter(state);
  if (!frame.ok()) return std::move(frame).take_failure();
  history::LiveGuardDebugInfo info = history::live_guard_debug_info_empty();
  frame->finish();
  // The one value set on the otherwise empty record.
  info.chain_max_depth = kLiveGuardChainMaxDepth;
  return info;
}

Status get_live_guard_history(AppState& state) {
  // Ensures the history index although the answer carries no data.
  auto frame = CommandFrame::enter(state, {history::history_index_ensure});
  if (!frame.ok()) return std::move(frame).take_failure();
  frame->finish();
  return {};
}

}  // namespace kelvo::history_commands
