// The file-manager sidebar commands. Their sidebar belongs to another platform's file
// manager: here each checks its drive and answers why the operation is unavailable.
// None ever succeeds.
//
// Common steps: the id arrives checked (DriveId); the state's I/O lock
// ("io_error" when broken); drives.json made sure to exist and loaded (file codes);
// no drive with the id: "drive_not_found".
#pragma once

#include <filesystem>
#include <string_view>

#include "core/app_state.h"
#include "core/argument_types.h"
#include "base/result.h"

namespace kelvo {

// Not local: "local_drive_only"; no localMountPath: "invalid_path"; else "macos_only".
Status sync_drive_finder_sidebar(AppState& state, DriveId id);

// Any existing drive: "unsupported_platform".
Status add_drive_folder_to_finder_sidebar(AppState& state, DriveId drive_id);

// Not local: "local_drive_only"; no localMountPath: "invalid_local_path"; else
// "unsupported_platform".
Status remove_drive_folder_from_finder_sidebar(AppState& state, DriveId drive_id);

}  // namespace kelvo
