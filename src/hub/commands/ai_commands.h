// The AI commands of the interface: each decodes its arguments by key
// (core/service_command.h) and runs its hub body on the blocking pool; the answer is
// the body's record as the interface's JSON, or its code. The commands neither trim
// nor bound the texts beyond the frame's caps: the bodies do (hub/ai_summary.h,
// hub/ai_search_intent.h). The switch itself is a settings command
// (`set_ai_version_summary_enabled`).
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "core/command_table.h"
#include "hub/ai_summary.h"
#include "settings/settings_records.h"

namespace kelvo::hub {

// The search terms of an everyday-language query, all six keys (absent ones null).
// Errors: ai_search_intent_request's.
Result<JsonText> parse_ai_search_query_command(const AppState& state, const std::string& query,
                                               const std::optional<std::string>& locale);

// Asks for the version's summary, then stores it on the version under the I/O lock
// (never held across the request): {summary, persisted, version}. The version is read
// from the file's history; `ui_context` describes it only when the history does not
// hold it. Errors: ai_summary_generate's.
Result<JsonText> generate_ai_summary_command(const AppState& state, const std::string& drive_id,
                                             const std::string& file_name, const std::string& version_id,
                                             const std::optional<std::string>& locale,
                                             const std::optional<AiSummaryUiContext>& ui_context);

// Whether summaries may be asked for now: the switch, a known hub address, a bearer
// held. Never fails.
AiSummaryStatus ai_summary_status_command(const AppState& state);

// Adds `parse_ai_search_query`, `generate_local_history_ai_summary` and
// `get_ai_version_summary_status` to `table`.
void register_ai_commands(CommandTable& table);

}  // namespace kelvo::hub
