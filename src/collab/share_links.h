// Client share links: creating one for chosen versions of a file (each version's
// preview rendered, uploaded to the service's storage, the link created, then the
// first version it shows marked in the local history as sent to the client), listing,
// reading with the client's response, and revoking. Every service call goes through
// client_share_request; only the preview image goes straight to its signed address.
// Blocking; call from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collab/share_records.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "previews/version_preview.h"

namespace kelvo::collab {

inline constexpr uint32_t kSharePreviewSidePx = 1024;
inline constexpr size_t kSharePreviewMinBytes = 64;
inline constexpr size_t kSharePreviewMaxBytes = 8388608;
inline constexpr size_t kMaxShareVersions = 50;
inline constexpr size_t kMaxShareTextBytes = 16384;
inline constexpr uint32_t kDefaultShareListLimit = 50;
inline constexpr uint32_t kDefaultShareExpiryDays = 14;

// How a version's preview picture is made (installed in the services by tests; the
// program's: the stored thumbnail that fits, else the shared render, each accepted by
// is_valid_preview_png).
class SharePreviewRenderer {
 public:
  virtual ~SharePreviewRenderer() = default;
  virtual Result<std::string> render(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                     const previews::VersionPreviewTarget& target, uint32_t max_px) = 0;
};

struct ShareLinkRequest {
  std::string drive_id;
  std::string file_name;
  std::vector<std::string> version_ids;
  std::string title;
  std::optional<std::string> message;
  std::optional<uint32_t> expires_in_days;
  // Sent exactly as typed (an empty one: none); never trimmed, logged or kept.
  std::optional<std::string> password;
};

// The link record of the interface: the wire's members and reviewUrl (the hub origin
// without trailing "/", one "/", the trimmed reviewPath; none without a hub or a path).
ClientShareLinkDto client_share_link_from_owner_wire(const ShareLinkOwnerWire& wire);

// "client_share_preview_unavailable" for "invalid_input", any other code unchanged.
std::string client_share_preview_error_code(std::string_view code);

// POST cloud-history/share-previews/init {stableFileId, cloudVersionId, byteLength},
// then PUT the picture (image/png, its Content-Length, no Authorization) to the
// answer's putUrl; the objectKey. A picture outside 64 B..8 MiB is "invalid_input"
// before anything is sent; an unreadable answer or a putUrl that is no http(s) address
// "invalid_data"; a refused PUT "client_share_preview_put_http_<n>…".
Result<std::string> client_share_upload_preview(const AppState& state, std::string_view stable_file_id,
                                                std::string_view version_id, std::string_view png);

// Creates a link. Resolves each non-blank entry of version_ids against the file's
// history (an exact id; else the id without "__snapshot", or a cloudVersionId), renders
// and uploads its preview; at most 50 entries, title and message at most 16 KiB
// (trimmed), the password as typed. Errors: "invalid_input", the history's failures,
// "client_share_version_not_found", "client_share_preview_unavailable", the share
// request's codes, "invalid_data" (an unreadable link answer: nothing is marked). Once
// the link exists, the first version it shows gets reason "client_share_sent", the
// milestone flag and the title "클라이언트 공유:<title>" (its note untouched; a failed
// mark is ignored) and "history:timeline-changed" is emitted.
Result<ClientShareLinkDto> create_client_share_link(const AppState& state, const ShareLinkRequest& request);

// GET cloud-history/share-links?limit=<n>[&stableFileId=..][&cursor=..] (limit 50 when
// absent, clamped to 1..100; a blank filter or cursor adds nothing; cursor at most 200
// bytes).
Result<ClientShareLinkListDto> list_client_share_links(const AppState& state,
                                                       const std::optional<std::string>& stable_file_id,
                                                       std::optional<uint32_t> limit,
                                                       const std::optional<std::string>& cursor);

// GET cloud-history/share-links/<id>; a failure naming "404" or "not_found" is
// "client_share_not_found"; a blank id "invalid_input".
Result<ClientShareLinkDetailDto> get_client_share_link_detail(const AppState& state, std::string_view share_id);

// DELETE cloud-history/share-links/<id>, the link as the service answers it; errors as
// for the detail.
Result<ClientShareLinkDto> revoke_client_share_link(const AppState& state, std::string_view share_id);

// The interface's JSON of the results.
std::string client_share_link_to_json(const ClientShareLinkDto& link);
std::string client_share_detail_to_json(const ClientShareLinkDetailDto& detail);
std::string client_share_list_to_json(const ClientShareLinkListDto& list);
std::string client_share_response_to_json(const ClientShareLinkResponseDto& response);

}  // namespace kelvo::collab
