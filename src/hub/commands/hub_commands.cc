/*
 * Forwards each bound Figma or AI command to one hub operation and returns that operation's result
 * as it is. The adapters differ from the operations in argument types: owned optional strings come
 * in, and optional views of them go out. Defaults are filled in here for the webhook flag and the
 * candidate list, and the AI summary has its context checked before the work starts. Nothing is
 * stored between calls, so whatever an operation needs beyond its arguments comes from `state`.
 */
#include "hub/commands/hub_commands.h"

#include "hub/figma_integration.h"
#include "hub/figma_previews.h"
#include "hub/figma_sessions.h"
#include "hub/figma_snapshots.h"
#include "settings/settings_commands.h"

namespace kelvo::hub {

namespace {

// The view points into `text` without copying, so the string must outlive the operation that gets
// the view. Absent and empty stay apart: no value gives no value, while "" gives an empty view,
// leaving the operation to decide what blank means.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

Result<FigmaIntegrationStatus> figma_status_command(const AppState& state) { return figma_status_get(state); }

Result<FigmaIntegrationStatus> figma_track_command(const AppState& state, const std::string& file_key,
                                                   std::optional<bool> register_webhook) {
  // An explicit false is the one input that turns the webhook off.
  return figma_track_file(state, file_key, register_webhook.value_or(true));
}

Result<FigmaIntegrationStatus> figma_disconnect_command(const AppState& state) { return figma_disconnect(state); }

Result<FigmaFileSnapshotList> figma_snapshots_command(const AppState& state, const std::string& file_key) {
  return figma_snapshots_list(state, file_key);
}

Result<FigmaVersionPreview> figma_preview_command(const AppState& state, const std::string& file_key,
                                                  const std::string& version_id) {
  return figma_preview_get(state, file_key, version_id);
}

Result<std::string> figma_preview_png_command(const AppState& state, const std::string& file_key,
                                              const std::string& version_id,
                                              const std::optional<std::string>& preview_url,
                                              const std::optional<std::vector<std::string>>& version_id_candidates) {
  // `value_or` copies the given list or makes an empty one. That temporary lives until the end of
  // the full expression, so the operation can hold it by reference for the whole call, but not
  // beyond it.
  return figma_preview_png_base64(state, file_key, version_id, view_of(preview_url),
                                  version_id_candidates.value_or(std::vector<std::string>{}));
}

Result<FigmaVersionComparison> figma_compare_command(const AppState& state, const std::string& file_key,
                                                     const std::optional<std::string>& left_version_id,
                                                     const std::optional<std::string>& right_version_id,
                                                     const std::optional<std::string>& render_node_id) {
  // The three views have the same type, so the compiler would not notice if left, right and render
  // node were swapped.
  return figma_compare_versions(state, file_key, view_of(left_version_id), view_of(right_version_id),
                                view_of(render_node_id));
}

Result<FigmaRestoreSession> figma_restore_session_command(const AppState& state, const std::string& cloud_version_id) {
  return figma_restore_session_create(state, cloud_version_id);
}

Status figma_open_command(const AppState& state, const std::string& file_key, const std::optional<std::string>& web_url,
                          const std::optional<std::string>& version_id) {
  return figma_open_in_desktop_app(state, file_key, view_of(web_url), view_of(version_id));
}

Result<AiSearchIntent> ai_search_query_command(const AppState& state, const std::string& query,
                                               const std::optional<std::string>& locale) {
  return ai_search_intent_request(state, query, view_of(locale));
}

Result<AiSummaryResult> ai_summary_command(const AppState& state, const std::string& drive_id,
                                           const std::string& file_name, const std::string& version_id,
                                           const std::optional<std::string>& locale,
                                           const std::optional<AiSummaryUiContext>& ui_context) {
  // The check comes first so that a refused context never reaches `ai_summary_generate`.
  // `take_failure` moves the check's own error into this command's result type, and `bounded` ends
  // with the `if`.
  if (auto bounded = ai_summary_context_check(ui_context); !bounded.ok()) return std::move(bounded).take_failure();
  return ai_summary_generate(state, drive_id, file_name, version_id, view_of(locale), ui_context);
}

AiSummaryStatus ai_summary_status_command(const AppState& state) { return ai_summary_status_get(state); }

}  // namespace kelvo::hub
