/*
 * Sorts a probe's outcome into one of three status words by looking its code up in a fixed table;
 * a code not listed there counts as offline.
 */
#include "drives/drive_connection_status.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kelvo {

namespace {

// Keep the size equal to the list: spare entries would be empty strings and match an empty code.
constexpr std::array<std::string_view, 13> kErrorStatusCodes = {
    "auth_failed",      "invalid_data",      "invalid_path",       "invalid_input",
    "path_not_found",   "keychain_error",    "file_too_large",     "missing_password",
    "bookmark_expired", "permission_denied", "invalid_drive_type", "invalid_server_url",
    "invalid_mount_point"};

}  // namespace

std::string drive_status_for_error(const std::optional<std::string>& error_code) {
  if (!error_code) return "online";
  bool needs_user = std::find(kErrorStatusCodes.begin(), kErrorStatusCodes.end(), *error_code) !=
                    kErrorStatusCodes.end();
  return needs_user ? "error" : "offline";
}

}  // namespace kelvo
