// The work behind GET "/kelvon-host/v1/local-history-preview": a PNG of one stored
// version, at most 512 pixels on its longer side and kHostPreviewMaxPngBytes long, as
// standard Base64. The shared renderer (a stored thumbnail, else the version rendered
// and kept as its thumbnail) answers first; when it fails, the version is materialised
// as a copy under <history root>/tmp/host_bridge_previews and rendered there, halving
// the side while the picture is too large (at most three renders: 512, 256, 128).
// The caller holds the I/O lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "history/location/storage_pools_config.h"
#include "previews/version_preview.h"

namespace kelvo {

inline constexpr uint32_t kHostPreviewMinPx = 128;
inline constexpr uint32_t kHostPreviewMaxPx = 512;
inline constexpr uint32_t kHostPreviewDefaultPx = 320;
inline constexpr uint64_t kHostPreviewMaxPngBytes = 3'145'728;

// The two renders the preview asks for; the program's uses the previews layer, a test
// installs its own (Services::provide<HostPreviewRenderer>).
class HostPreviewRenderer {
 public:
  virtual ~HostPreviewRenderer() = default;
  // The picture the interface's previews give (stored thumbnail, else the shared render).
  virtual Result<std::string> shared(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                     const previews::VersionPreviewTarget& target, uint32_t side) = 0;
  // The version materialised into `copy` (a fresh file the caller made) and rendered.
  virtual Result<std::string> fallback(const AppState& state, const history::HistoryStoragePoolsConfig& pools,
                                       const previews::VersionPreviewTarget& target, uint32_t side,
                                       const std::filesystem::path& previews_dir,
                                       const std::filesystem::path& work_dir, const std::filesystem::path& copy) = 0;
};

// Whether previews are refused for the file's kind (aep, aepx, drp, fcpxml, mogrt,
// prproj in any case).
bool host_preview_refused_kind(std::string_view file_name);

// The fallback copy's name: "host_bridge_prev_<drive token>_<version token>_<side>.<ext>"
// (file_name_token; the extension as written, "bin" without one).
std::string host_preview_copy_name(std::string_view drive_id, std::string_view version_id, uint32_t side,
                                   std::string_view file_name);

// The reply {driveId, fileName, maxPx, pngBase64, versionId}. Errors: "invalid_input"
// (the version id), "preview_not_supported" (before any lookup), the resolver's code,
// the folders' errors, the fallback's error, "preview_too_large".
Result<nlohmann::json> host_local_history_preview_body(const AppState& state, std::string_view drive_id,
                                                       std::string_view file_name, std::string_view version_id,
                                                       uint32_t requested_side);

}  // namespace kelvo
