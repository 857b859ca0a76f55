// The preview images of captured Figma versions: where the hub says a version's
// preview is, and the image itself as Base64 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "hub/figma_records.h"

namespace kelvo::hub {

// The largest preview image taken, in bytes.
inline constexpr uint64_t kPreviewImageCap = 4194304;
// The most extra version-id candidates a caller may name.
inline constexpr size_t kMaxVersionIdCandidates = 16;

// GET /api/desktop/figma/preview?fileKey=<key>&versionId=<version> (both trimmed and
// percent-encoded). The preview is filled from a 2xx answer member by member, a
// missing `fileKey` or `versionId` giving the trimmed one sent and `renderPngUrl`
// always `previewUrl`'s value. Errors: "fileKey_and_versionId_required" (either blank,
// nothing sent), "invalid_input" (either over 512 bytes), the frame's up to the 401
// (hub_request.h), "figma_hub_unavailable" for a body that is not one JSON value, then
// for a non-2xx answer hub_error_code of its body or "figma_hub_unavailable".
Result<FigmaVersionPreview> figma_preview_get(const AppState& state, std::string_view file_key,
                                              std::string_view version_id);

// The image as Base64 text: first from `preview_url` when given (a failure there is
// dropped), else by looking up each version-id candidate in turn (the caller's
// `candidates`, the version id, figma_version_id_candidate of it, the stamp stripped
// from each) until one is not "snapshot_not_found", then from the address it gives.
// Errors: "fileKey_and_versionId_required", "invalid_input" (an id over 512 bytes or
// more than 16 candidates), a lookup's error other than "snapshot_not_found",
// "snapshot_not_found" when every candidate was, "preview_not_ready" (the lookup said
// ok false and no image came), "preview_url_missing" (ok true and no image came).
Result<std::string> figma_preview_png_base64(const AppState& state, std::string_view file_key,
                                             std::string_view version_id, std::optional<std::string_view> preview_url,
                                             const std::vector<std::string>& candidates);

// A plain GET of the image at `address` (trimmed; https, or http to a loopback host;
// no bearer, no header, no redirect followed), its 1 to 4194304 bytes as Base64. The
// failure's text is not meant for anyone: the caller drops it.
Result<std::string> figma_preview_png_download(const AppState& state, std::string_view address);

// "figma:<file>:<a>:...:<z>:<stamp>" -> "<a>:...:<z>" (the parts from the third to the
// second-to-last) for four or more parts; otherwise the trimmed text.
std::string figma_version_id_candidate(std::string_view text);

// The trimmed text without a last ":"-part of ten or more ASCII digits (when there
// are at least two parts).
std::string figma_version_id_strip_stamp(std::string_view text);

// Appends the trimmed `text` unless it is empty or already in `list` (same bytes).
void version_id_candidates_push(std::vector<std::string>& list, std::string_view text);

}  // namespace kelvo::hub
