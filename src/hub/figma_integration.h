// The user's Figma integration as the hub keeps it: its status, tracking one more
// file, disconnecting, and opening a file in the Figma desktop application.
//
// Nothing of the integration is kept here: each call asks the hub again, and tracking
// and disconnecting answer with the status fetched after the change.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "hub/figma_records.h"

namespace kelvo::hub {

// GET /api/desktop/figma/status, read strictly (figma_status_read). Errors: the
// frame's (hub_request.h); "figma_hub_unavailable" for an answer that does not read
// as one status (the reader's text is dropped).
Result<FigmaIntegrationStatus> figma_status_get(const AppState& state);

// POST /api/desktop/figma/track {"fileKey":<trimmed key>,"registerWebhook":<flag>}
// (a blank key is sent as ""), the answer's body dropped, then figma_status_get.
// Errors: "invalid_input" (key over 512 bytes, nothing sent), the frame's, the
// status's.
Result<FigmaIntegrationStatus> figma_track_file(const AppState& state, std::string_view file_key,
                                                bool register_webhook);

// DELETE /api/desktop/figma/status with only the bearer; a 2xx answer is followed by
// figma_status_get. Errors: the frame's up to the transport's, and
// "figma_hub_unavailable" for any other status, 401 included.
Result<FigmaIntegrationStatus> figma_disconnect(const AppState& state);

// The link that opens `file_key` (trimmed, percent-encoded) at `version_id` (trimmed,
// percent-encoded, left out when blank): "figma://file/<key>[?version-id=<version>]".
// None for a blank key.
std::optional<std::string> figma_file_link(std::string_view file_key, std::optional<std::string_view> version_id);

// Hands figma_file_link to the desktop opener installed in the services (as one
// argument, no shell). `web_url` is accepted and changes nothing. Errors:
// "fileKey_required" (blank key, nothing run), "invalid_input" (key or version over
// 512 bytes), "open_failed" (no opener, no handler for the link, or a failed start).
Status figma_open_in_desktop_app(const AppState& state, std::string_view file_key,
                                 std::optional<std::string_view> web_url,
                                 std::optional<std::string_view> version_id);

}  // namespace kelvo::hub
