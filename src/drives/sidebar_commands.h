// The file-manager sidebar commands. Their sidebar belongs to another platform's file
// manager: here each checks its drive and answers why the operation is unavailable.
// None ever succeeds.
//
// Common steps: the id arrives trimmed and checked by the caller; the I/O lock
// ("io_error" when broken); drives.json made sure to exist and loaded (file codes);
// no drive with the id: "drive_not_found".
#pragma once

#include <filesystem>
#include <string_view>

#include "core/io_lock.h"
#include "base/result.h"

namespace kelvo {

// Not local: "local_drive_only"; no localMountPath: "invalid_path"; else "macos_only".
Status sync_drive_finder_sidebar(const std::filesystem::path& root, IoLock& io_lock, std::string_view id);

// Any existing drive: "unsupported_platform".
Status add_drive_folder_to_finder_sidebar(const std::filesystem::path& root, IoLock& io_lock,
                                          std::string_view drive_id);

// Not local: "local_drive_only"; no localMountPath: "invalid_local_path"; else
// "unsupported_platform".
Status remove_drive_folder_from_finder_sidebar(const std::filesystem::path& root, IoLock& io_lock,
                                               std::string_view drive_id);

}  // namespace kelvo
