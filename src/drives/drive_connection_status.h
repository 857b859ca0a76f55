// The status a drive takes after a connection probe.
#pragma once

#include <optional>
#include <string>

namespace kelvo {

// "online" for a probe that succeeded (no code). "error" for the codes that need the
// user to change something: "auth_failed", "invalid_data", "invalid_path",
// "invalid_input", "path_not_found", "keychain_error", "file_too_large",
// "missing_password", "bookmark_expired", "permission_denied", "invalid_drive_type",
// "invalid_server_url", "invalid_mount_point". "offline" for every other code
// ("timeout", "connection_failed", "io_error", ...). Codes compare exactly.
std::string drive_status_for_error(const std::optional<std::string>& error_code);

}  // namespace kelvo
