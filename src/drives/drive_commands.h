// The drive registration commands: listing, adding, changing and removing drives,
// their passwords, their delta override and their display names.
//
// Ids and new-drive records arrive checked (DriveId, ValidNewDrive). Every body checks
// its other arguments first, then holds the state's I/O lock until its result is
// ready (a broken lock: "io_error", nothing touched) and makes sure drives.json exists.
// A serverUrl is judged by base/server_url.h, the WebDAV client's own rule: one it would
// refuse (user information, a bad port, ...) is "invalid_server_url" at the binding, and
// a WebDAV drive whose URL is plain http:// to another machine is "insecure_url".
// Failures are the short codes: "invalid_input", "insecure_url", the registry's codes
// ("invalid_server_url", "invalid_drive_type", "drive_not_found", ...), the file
// layer's codes and the credential store's ("missing_password", "keychain_error").
// Passwords live only in the credential store, under account "drive:<id>".
//
// A WebDAV drive is stored with its record and password only; probing and mounting it
// belong to the WebDAV client.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "core/app_state.h"
#include "core/argument_types.h"
#include "drives/commands/command_records.h"
#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo {

// The longest bookmark a command accepts. A bookmark is an opaque token of the folder
// the user picked; this keeps a full registry well under its size guard.
inline constexpr size_t kDriveBookmarkMaxBytes = 65536;

// Every registered drive, as load_drives returns them.
Result<std::vector<Drive>> get_drives(AppState& state);

// Registers a drive under a new id (a local drive adopts its folder's portable
// workspace, see portable_workspaces.h), then stores a non-blank password (untrimmed)
// and appends "drive.add". A password the store refuses gives its code while the drive
// stays registered. A local folder that a registered local drive already has (the same
// trimmed path, or the same folder through links) is "drive_already_added": nothing is
// written and nothing logged. A registered drive asks for a tray refresh
// (Services::tray_refresh).
Result<Drive> add_drive(AppState& state, ValidNewDrive new_drive);

// Replaces the settings of drive `id` by `patch` (name and type required), stores a
// non-blank password (an absent or blank one keeps the stored password) and appends
// "drive.update", whose meta carries the name before the change as
// "previousDriveName". A local drive's folder sidecar takes the new name.
Result<Drive> update_drive(AppState& state, DriveId id, ValidNewDrive patch);

// Removes drive `id` ("drive_not_found" when none has it) and its password, and
// appends "drive.remove", then asks for a tray refresh. Nothing else of the drive is
// touched.
Status remove_drive(AppState& state, DriveId id);

// Stores `args.password` untrimmed for drive `args.drive_id` (an id by the rule of
// DriveId; registered or not); a blank password deletes the entry. "invalid_input"
// for a non-blank password over 8192 bytes.
Status save_drive_password(AppState& state, SavePasswordArgs args);

// Whether the drive has a password that is not blank.
Result<bool> drive_has_password(AppState& state, DriveId id);

// Deletes the drive's password; a missing entry counts as success.
Status drive_clear_password(AppState& state, DriveId id);

// Stores (normalised) or clears the delta override of drive `payload.drive_id` (an id
// by the rule of DriveId); the updated drive.
Result<Drive> set_drive_delta_override(AppState& state, SetDriveDeltaOverridePayload payload);

// The label of a drive: its trimmed name unless that is empty or a generated id, else
// the last piece of its local folder path, else its id. Pure; never fails.
std::string drive_display_name(const Drive& drive);

// The display name of drive `drive_id` when it has a real one; else that of the only
// local drive when there is exactly one with a real one; else the trimmed id.
Result<std::string> get_drive_display_name(AppState& state, DriveId drive_id);

}  // namespace kelvo

namespace kelvo::kit {

// The argument record of add_drive and the patch of update_drive. In the array form
// the first eight values must be given (null from the third on); webdavUsage may be
// left out.
template <>
struct RecordSpec<NewDrive> {
  using R = NewDrive;
  static constexpr std::string_view name = "NewDrive";
  static constexpr auto fields = std::tuple{
      field("name", &R::name).required(),
      field("type", &R::type).required(),
      field("serverUrl", &R::server_url).optional(),
      field("username", &R::username).optional(),
      field("password", &R::password).optional(),
      field("mountPoint", &R::mount_point).optional(),
      field("localMountPath", &R::local_mount_path).optional(),
      field("localBookmark", &R::local_bookmark).optional(),
      field("webdavUsage", &R::webdav_usage),
  };
};

}  // namespace kelvo::kit
