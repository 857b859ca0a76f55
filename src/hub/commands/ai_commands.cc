/*
 * Connects three command names to thin functions over the hub's AI code. The two that send a
 * request pass their arguments on unchanged, then return either the serialised record or the
 * failure as it came; the status command returns its record directly and has no failure path.
 * Registering only fills the table and sends nothing.
 */
#include "hub/commands/ai_commands.h"

#include <utility>

#include "core/service_command.h"
#include "hub/ai_search_intent.h"
#include "settings/settings_commands.h"

namespace kelvo::hub {

namespace {

// The view borrows the caller's string, which must outlive it; here the command's own arguments
// do. An empty text stays present and does not become none.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<JsonText> parse_ai_search_query_command(const AppState& state, const std::string& query,
                                               const std::optional<std::string>& locale) {
  auto intent = ai_search_intent_request(state, query, view_of(locale));
  if (!intent.ok()) return std::move(intent).take_failure();
  return JsonText{ai_search_intent_to_json(*intent)};
}

Result<JsonText> generate_ai_summary_command(const AppState& state, const std::string& drive_id,
                                             const std::string& file_name, const std::string& version_id,
                                             const std::optional<std::string>& locale,
                                             const std::optional<AiSummaryUiContext>& ui_context) {
  auto result = ai_summary_generate(state, drive_id, file_name, version_id, view_of(locale), ui_context);
  if (!result.ok()) return std::move(result).take_failure();
  return JsonText{ai_summary_result_to_json(*result)};
}

AiSummaryStatus ai_summary_status_command(const AppState& state) { return ai_summary_status_get(state); }

void register_ai_commands(CommandTable& table) {
  // The keys stand in the order of the function's parameters after `state`; keep the two in step
  // when either changes.
  table.add("parse_ai_search_query", bind_service_command<&parse_ai_search_query_command>({"query", "locale"}));
  // A file name may be as long as the drive's paths allow; a drive id 8 KiB. The
  // context's own bounds (64 labels of 256 bytes, 16 KiB of change summary) are the
  // body's.
  ServiceCommandOptions summary;
  // Set before `summary` is moved into the binding below. The version id, locale and context have
  // no entry of their own.
  summary.text_caps = {{"driveId", 8192}, {"fileName", 262144}};
  table.add("generate_local_history_ai_summary",
            bind_service_command<&generate_ai_summary_command>(
                {"driveId", "fileName", "versionId", "locale", "uiContext"}, std::move(summary)));
  table.add("get_ai_version_summary_status", bind_service_command<&ai_summary_status_command>());
}

}  // namespace kelvo::hub
