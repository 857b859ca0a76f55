/*
 * Answers the sidebar commands through one helper. A command passes its drive id and a set of
 * error codes; the helper takes the I/O lock, loads the drives, finds the drive and returns the
 * code that fits it.
 */
#include "drives/sidebar_commands.h"

#include <algorithm>

#include "drives/drive_registry.h"
#include "base/io_error.h"
#include "base/text.h"

namespace kelvo {

namespace {

struct SidebarCodes {
  std::string_view not_local;        // empty: not tested
  std::string_view no_local_folder;  // empty: not tested
  std::string_view otherwise;
};

Status answer(AppState& state, std::string_view id, SidebarCodes codes) {
  const std::filesystem::path& root = state.root;
  // Held until the return, so no other holder of this lock can change the drives file between the
  // ensuring and the load.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  if (auto ensured = ensure_drives_file(root); !ensured.ok()) return failure(io_error_code(ensured.error()));
  auto drives = load_drives(root);
  if (!drives.ok()) return failure(io_error_code(drives.error()));
  auto drive = std::find_if(drives->begin(), drives->end(), [&](const Drive& d) { return d.id == id; });
  if (drive == drives->end()) return failure("drive_not_found");
  // Tested before the folder, so a drive that is neither local nor has a local mount path answers
  // `not_local`. The case of the stored type is ignored: "Local" passes.
  if (!codes.not_local.empty() && ascii_lower(drive->type) != "local") {
    return failure(std::string(codes.not_local));
  }
  if (!codes.no_local_folder.empty() && !drive->local_mount_path) {
    return failure(std::string(codes.no_local_folder));
  }
  return failure(std::string(codes.otherwise));
}

}  // namespace

Status sync_drive_finder_sidebar(AppState& state, DriveId id) {
  return answer(state, id.str(), {"local_drive_only", "invalid_path", "macos_only"});
}

Status add_drive_folder_to_finder_sidebar(AppState& state, DriveId drive_id) {
  return answer(state, drive_id.str(), {"", "", "unsupported_platform"});
}

Status remove_drive_folder_from_finder_sidebar(AppState& state, DriveId drive_id) {
  return answer(state, drive_id.str(), {"local_drive_only", "invalid_local_path", "unsupported_platform"});
}

}  // namespace kelvo
