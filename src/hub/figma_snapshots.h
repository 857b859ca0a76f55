// The snapshots the hub captured of one tracked Figma file.
#pragma once

#include <string_view>

#include "base/result.h"
#include "core/app_state.h"
#include "hub/figma_records.h"

namespace kelvo::hub {

// GET /api/desktop/figma/snapshots?fileKey=<key, trimmed and percent-encoded>. Gives
// the answer's `ok` (true only for the literal true), its `fileKey` when a string, else
// the trimmed key, and its `snapshots` when every row reads (else none; a repeated key
// in a row keeps its last value). Errors: "fileKey_required" (blank key, nothing sent),
// "invalid_input" (key over 512 bytes), the frame's (hub_request.h),
// "figma_hub_unavailable" for a 2xx body that is not one JSON value.
Result<FigmaFileSnapshotList> figma_snapshots_list(const AppState& state, std::string_view file_key);

}  // namespace kelvo::hub
