// This installation as the cloud history knows it: its lasting device id
// (Metadata/cloud_history_device_id.json), its name and the body of the account hub's
// device-session requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::cloud {

inline constexpr std::string_view kDeviceIdRel = "Metadata/cloud_history_device_id.json";

// The stored id, trimmed, when the file (at most 65536 bytes, a regular file) holds
// one object {"deviceId": <1 to 256 bytes after trimming>}; otherwise a new random
// UUID v4 written there (pretty JSON, atomically; a larger file is deleted first).
// Fails only with the write's error code.
Result<std::string> cloud_history_device_id(const std::filesystem::path& data_root);

// HOSTNAME when set, else the system's host name, else "linux".
std::string device_display_name();

// "<system> <release>" of uname, e.g. "Linux 6.1.0-18-amd64".
std::string device_os_version();

// The compact JSON of a device-session request: appVersion (this program's version),
// deviceId, deviceName, mintSession true, osVersion, then requestedRole (trimmed, when
// not blank) and sessionJti (when asked and the stored token has a session id).
Result<std::string> device_session_request_body(const AppState& state, std::optional<std::string_view> role,
                                                bool include_session_id);

}  // namespace kelvo::cloud
