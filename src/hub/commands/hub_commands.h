// The Figma and AI commands of the interface: each decodes its arguments
// (core/service_command.h), fills in the command's defaults and runs the hub operation
// of the same name (hub/figma_*.h, hub/ai_*.h) on the blocking pool; the answer is the
// operation's record as the interface's JSON, or its code unchanged. Every text is
// handed on as it came: the operations trim, check and bound.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "hub/ai_search_intent.h"
#include "hub/ai_summary.h"
#include "hub/figma_records.h"
#include "settings/settings_records.h"

namespace kelvo::hub {

// --- Figma -----------------------------------------------------------------------------

Result<FigmaIntegrationStatus> figma_status_command(const AppState& state);
// registerWebhook absent or null tracks with a webhook.
Result<FigmaIntegrationStatus> figma_track_command(const AppState& state, const std::string& file_key,
                                                   std::optional<bool> register_webhook);
Result<FigmaIntegrationStatus> figma_disconnect_command(const AppState& state);
Result<FigmaFileSnapshotList> figma_snapshots_command(const AppState& state, const std::string& file_key);
Result<FigmaVersionPreview> figma_preview_command(const AppState& state, const std::string& file_key,
                                                  const std::string& version_id);
// The image as Base64 text; no candidates is the empty list.
Result<std::string> figma_preview_png_command(const AppState& state, const std::string& file_key,
                                              const std::string& version_id,
                                              const std::optional<std::string>& preview_url,
                                              const std::optional<std::vector<std::string>>& version_id_candidates);
// An id not given is sent to the hub as null.
Result<FigmaVersionComparison> figma_compare_command(const AppState& state, const std::string& file_key,
                                                     const std::optional<std::string>& left_version_id,
                                                     const std::optional<std::string>& right_version_id,
                                                     const std::optional<std::string>& render_node_id);
Result<FigmaRestoreSession> figma_restore_session_command(const AppState& state, const std::string& cloud_version_id);
// Null on success. The state gives only the desktop opener.
Status figma_open_command(const AppState& state, const std::string& file_key, const std::optional<std::string>& web_url,
                          const std::optional<std::string>& version_id);

// --- AI --------------------------------------------------------------------------------

Result<AiSearchIntent> ai_search_query_command(const AppState& state, const std::string& query,
                                               const std::optional<std::string>& locale);
// A context past its bounds answers "invalid_input" before anything is read or sent.
Result<AiSummaryResult> ai_summary_command(const AppState& state, const std::string& drive_id,
                                           const std::string& file_name, const std::string& version_id,
                                           const std::optional<std::string>& locale,
                                           const std::optional<AiSummaryUiContext>& ui_context);
// Never fails.
AiSummaryStatus ai_summary_status_command(const AppState& state);

}  // namespace kelvo::hub
