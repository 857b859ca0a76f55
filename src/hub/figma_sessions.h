// Comparing two versions of a Figma file, and opening a restore session for one
// cloud-history version, through the hub's Figma service. Nothing is kept: the restore
// token goes to the caller only and is never stored or logged.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "hub/figma_records.h"

namespace kelvo::hub {

// POST /api/desktop/figma/compare with {"fileKey":<trimmed key>,"leftVersionId":..,
// "renderNodeId":..,"rightVersionId":..} (keys in byte order, the three others as
// given, untrimmed, or null). The comparison is filled member by member from the
// answer (see figma_records.h); `semanticOps` that do not all read give an empty list.
// Errors: "invalid_input" (any of the four over 512 bytes, nothing sent), the frame's
// (hub_request.h), "figma_hub_unavailable" for a 2xx body that is not one JSON value.
Result<FigmaVersionComparison> figma_compare_versions(const AppState& state, std::string_view file_key,
                                                      std::optional<std::string_view> left_version_id,
                                                      std::optional<std::string_view> right_version_id,
                                                      std::optional<std::string_view> render_node_id);

// POST /api/desktop/figma/archive/<trimmed id, percent-encoded> with the body "{}".
// `expiresInSec` is taken only from a non-negative JSON integer (else 900);
// `cloudVersionId` missing gives the trimmed id sent. Errors: "cloudVersionId_required"
// (blank, nothing sent), "invalid_input" (over 512 bytes), the frame's,
// "figma_hub_unavailable" for a body that is not one JSON value.
Result<FigmaRestoreSession> figma_restore_session_create(const AppState& state, std::string_view cloud_version_id);

}  // namespace kelvo::hub
