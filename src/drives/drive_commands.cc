/*
 * Runs the drive commands against the registry file, the credential store and the activity log,
 * all reached through the shared AppState. Each command that takes the I/O lock gets it from
 * enter_drive_command and keeps the guard in a local, so loading, checking and writing form one
 * step for other holders of that lock. Adding and updating first build the future list in memory
 * to test its size, and only then let the registry write. The password, the folder identity and
 * the log entry follow the record, because they need the drive the registry returned.
 */
#include "drives/drive_commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/json.h"

#include "drives/drive_folder.h"
#include "drives/drive_ids.h"
#include "drives/drive_registry_rebuild.h"
#include "drives/portable_workspaces.h"
#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/server_url.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/credentials/credential_store.h"

namespace kelvo {

namespace {

// Room left in drives.json for what later changes add without a command's check
// (status, mount state, timestamps).
constexpr uint64_t kRegistryHeadroomBytes = 65536;
constexpr size_t kMaxPasswordBytes = 8192;

// Turns the error of a failed I/O result into its short code, in a form that converts to whichever
// Result the command returns. Call it only after ok() was false, since it reads error()
// unconditionally.
template <class T>
Failure<std::string> code_of(IoResult<T>&& result) {
  return failure(io_error_code(result.error()));
}

bool drive_command_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Matches case-sensitively at the start only, so a drive named "drive_local_7" counts as unnamed
// while "My drive_local_7" does not.
bool has_generated_prefix(std::string_view name) {
  return name.starts_with("drive_local_") || name.starts_with("drive_webdav_");
}

// The I/O lock plus the ensure steps of the drive commands.
struct Locked {
  // The lock lasts as long as this object, so a command must keep the returned value in a named
  // local until its work is done.
  IoLock::Guard guard;
};

// The lock comes first so that the ensure steps already run under it; when one of them fails, the
// local guard goes with the return. Pass true for with_activity_log in commands that append an
// entry.
Result<Locked> enter_drive_command(AppState& state, bool with_activity_log) {
  const std::filesystem::path& root = state.root;
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  auto drives = ensure_drives_file(root);
  if (!drives.ok()) return code_of(std::move(drives));
  if (with_activity_log) {
    auto log = activity_log_ensure(root);
    if (!log.ok()) return code_of(std::move(log));
  }
  return Locked{std::move(guard)};
}

// Returns nothing on purpose: a command whose change is already stored does not fail because its
// log entry could not be written.
void append_activity(const std::filesystem::path& root, std::string_view kind, nlohmann::json meta) {
  activity_log_append_best_effort(root, kind, std::move(meta));
}

// Only the id, name and type go into the log entry, which keeps the user name, folder path and
// password out of it.
nlohmann::json command_drive_meta(const Drive& drive) {
  return {{"driveId", drive.id}, {"driveName", drive.name}, {"driveType", drive.type}};
}

// The checks a validated record gets at the command beyond the registry's own.
Status check_new_drive(const ValidNewDrive& valid) {
  // The size is in bytes and the limit itself passes: 65536 is accepted, 65537 is refused.
  if (valid->local_bookmark && valid->local_bookmark->size() > kDriveBookmarkMaxBytes) {
    return failure("invalid_input");
  }
  if (valid.is("webdav") && valid->server_url && !server_url_is_secure(*valid->server_url)) {
    return failure("insecure_url");
  }
  return {};
}

// Whether `folder` (trimmed text) names the same place as a registered local drive's
// folder: the same text, or the same folder once links are resolved.
bool folder_already_registered(const std::vector<Drive>& drives, const std::optional<std::string>& folder) {
  if (!folder) return false;
  std::string_view wanted = trim_unicode_whitespace(*folder);
  if (wanted.empty()) return false;
  for (const Drive& d : drives) {
    // The type is compared without regard to ASCII case, so a stored "Local" takes part too.
    if (!drive_command_iequals(d.type, "local") || !d.local_mount_path) continue;
    std::string_view own = trim_unicode_whitespace(*d.local_mount_path);
    // The text comparison comes first because it also works for a folder that does not exist at
    // the moment, where equivalent can only report an error.
    if (own == wanted) return true;
    // With an error code, equivalent does not throw for an absent folder; that drive then counts
    // as a different place and the search goes on.
    std::error_code ec;
    if (std::filesystem::equivalent(std::filesystem::path(own), std::filesystem::path(wanted), ec) && !ec) {
      return true;
    }
  }
  return false;
}

// The settings a registration would store, for the size check before it.
void copy_settings(Drive& d, const ValidNewDrive& checked) {
  const NewDrive& valid = checked.fields();
  d.name = valid.name;
  // This must come before webdav_usage is worked out below, which depends on the resulting type. A
  // record without a kind leaves the type as it was.
  if (checked.kind()) d.type = *checked.kind();
  d.server_url = valid.server_url;
  d.username = valid.username;
  d.mount_point = valid.mount_point;
  d.local_mount_path = valid.local_mount_path;
  // A missing bookmark keeps the one already there, whereas a missing server URL, user name, mount
  // point or folder path clears the old value.
  if (valid.local_bookmark) d.local_bookmark = valid.local_bookmark;
  d.webdav_usage = d.type == "webdav" ? std::optional(normalize_webdav_usage(valid.webdav_usage))
                                      : std::nullopt;
}

// "invalid_input" when `drives` would make drives.json too large for its reader.
Status check_registry_size(const std::vector<Drive>& drives) {
  DrivesFile file;
  file.drives = drives;
  // Measures the real serialised text, so escaping and indentation count. The list fits while its
  // text plus 65536 bytes is at most kDrivesFileMaxBytes.
  if (drives_file_to_pretty_json(file).size() + kRegistryHeadroomBytes > kDrivesFileMaxBytes) {
    return failure("invalid_input");
  }
  return {};
}

// Stores a non-blank password for `drive_id`; an absent or blank one changes nothing.
Status store_password_if_given(CredentialBackend& credentials, std::string_view drive_id, const std::optional<std::string>& password) {
  if (!password || is_blank(*password)) return {};
  return drive_password_set(credentials, drive_id, *password);
}

// A credential-store account is made only of an id of the generated form.
Result<std::string> checked_credential_id(std::string_view id) {
  if (!is_generated_drive_id(id)) return failure("invalid_input");
  return std::string(id);
}

}  // namespace

namespace {

// Keeps the device and inode of the folder the user picked for a local drive; a folder
// that cannot be opened now is kept when it is first opened.
void remember_picked_folder(const std::filesystem::path& root, const Drive& drive) {
  // Does nothing without a usable path. The outcome of the call below is discarded, so a folder
  // that cannot be recorded does not fail the command.
  if (!drive.local_mount_path) return;
  const std::string_view path = trim_unicode_whitespace(*drive.local_mount_path);
  if (path.empty()) return;
  (void)remember_drive_folder(root, drive.id, std::filesystem::path(std::string(path)));
}

}  // namespace

Result<std::vector<Drive>> get_drives(AppState& state) {
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return code_of(std::move(drives));
  return std::move(drives).value();
}

// Everything that can refuse the drive for its settings, the drive count, a duplicate folder or
// the file size runs before the first write of the new record.
Result<Drive> add_drive(AppState& state, ValidNewDrive valid) {
  if (auto checked = check_new_drive(valid); !checked.ok()) return std::move(checked).take_failure();

  const std::filesystem::path& root = state.root;
  auto locked = enter_drive_command(state, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto existing = load_drives(root);
  if (!existing.ok()) return code_of(std::move(existing));
  if (existing->size() >= kMaxDrives) return failure("invalid_input");
  if (valid.is("local") && folder_already_registered(*existing, valid->local_mount_path)) {
    return failure("drive_already_added");
  }
  Drive prospective;
  prospective.id = "drive_webdav_" + std::to_string(std::numeric_limits<uint64_t>::max());
  prospective.status = "offline";
  prospective.mounted = false;
  prospective.created_at_ms = prospective.updated_at_ms = std::numeric_limits<uint64_t>::max();
  copy_settings(prospective, valid);
  existing->push_back(std::move(prospective));
  if (auto fits = check_registry_size(*existing); !fits.ok()) return std::move(fits).take_failure();

  const Services& services = *state.services;
  bool local = valid.is("local");
  auto drive = local ? portable_workspace_adopt(root, services, valid) : create_drive_from_new(root, valid);
  if (!drive.ok()) return code_of(std::move(drive));
  if (local) {
    portable_workspace_after_add(root, services, *drive);
    remember_picked_folder(root, *drive);
  }
  // The password can be stored only now because its account needs the new id. A refusal returns
  // here, ahead of the log entry and the tray refresh.
  if (auto stored = store_password_if_given(*services.credentials, drive->id, valid->password); !stored.ok()) {
    return std::move(stored).take_failure();
  }
  append_activity(root, "drive.add", command_drive_meta(*drive));
  drives_rebuilt_notice_clear(root);  // the user has taken the rebuilt list in hand
  // The callback is optional and is tested before the call.
  if (services.tray_refresh) services.tray_refresh();
  return std::move(drive).value();
}

// Changes a copy of the list for the size check, then hands the same settings to
// apply_drive_patch, which does the actual write.
Result<Drive> update_drive(AppState& state, DriveId id, ValidNewDrive valid) {
  if (auto checked = check_new_drive(valid); !checked.ok()) return std::move(checked).take_failure();

  const std::filesystem::path& root = state.root;
  auto locked = enter_drive_command(state, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto existing = load_drives(root);
  if (!existing.ok()) return code_of(std::move(existing));
  auto target = std::find_if(existing->begin(), existing->end(),
                             [&](const Drive& d) { return d.id == id.str(); });
  // Stays empty when no loaded drive has the id; the size check is then skipped and
  // apply_drive_patch settles the outcome.
  std::optional<std::string> previous_name;
  if (target != existing->end()) {
    // Must be read before copy_settings, which overwrites the name in this same element.
    previous_name = target->name;
    copy_settings(*target, valid);
    if (auto fits = check_registry_size(*existing); !fits.ok()) return std::move(fits).take_failure();
  }

  auto drive = apply_drive_patch(root, id.str(), valid);
  if (!drive.ok()) return code_of(std::move(drive));
  if (auto stored = store_password_if_given(*state.services->credentials, drive->id, valid->password);
      !stored.ok()) {
    return std::move(stored).take_failure();
  }
  // Judged by the drive as it was returned, not by the patch, so the folder work follows the
  // stored type.
  if (drive_command_iequals(drive->type, "local")) {
    portable_workspace_after_update(*drive);
    // The folder given (again) is the one its files are worked on beneath from now on.
    if (valid->local_mount_path) remember_picked_folder(root, *drive);
  }
  nlohmann::json meta = command_drive_meta(*drive);
  if (previous_name) meta["previousDriveName"] = *previous_name;
  append_activity(root, "drive.update", std::move(meta));
  return std::move(drive).value();
}

Status remove_drive(AppState& state, DriveId id) {
  const std::filesystem::path& root = state.root;
  auto locked = enter_drive_command(state, true);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(root);
  if (!drives.ok()) return code_of(std::move(drives));
  auto found = std::find_if(drives->begin(), drives->end(),
                            [&](const Drive& d) { return d.id == id.str(); });
  if (found == drives->end()) return failure("drive_not_found");
  std::string name = found->name;
  // The record goes first: if this fails, the password and the remembered folder are still in
  // place. The results of the two deletions after it are discarded, so a credential store that
  // refuses does not turn a completed removal into a failure.
  auto removed = remove_drive_record(root, id.str());
  if (!removed.ok()) return code_of(std::move(removed));
  (void)drive_password_delete(*state.services->credentials, id.str());
  (void)forget_drive_folder(root, id.str());
  append_activity(root, "drive.remove", {{"driveId", id.str()}, {"driveName", name}});
  drives_rebuilt_notice_clear(root);
  if (state.services->tray_refresh) state.services->tray_refresh();
  return {};
}

Status save_drive_password(AppState& state, SavePasswordArgs args) {
  auto drive_id = DriveId::from_arg(args.drive_id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto id = checked_credential_id(drive_id->str());
  if (!id.ok()) return std::move(id).take_failure();
  const std::string& password = args.password;
  bool blank = is_blank(password);
  // Blank text skips the limit because it is never stored: 9000 spaces delete the entry, while
  // 9000 letters are refused.
  if (!blank && password.size() > kMaxPasswordBytes) return failure("invalid_input");
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  CredentialBackend& credentials = *state.services->credentials;
  return blank ? drive_password_delete(credentials, *id) : drive_password_set(credentials, *id, password);
}

// Asks the credential store alone and never loads the registry, so an id of the generated form
// gets an answer even when no drive has it.
Result<bool> drive_has_password(AppState& state, DriveId id) {
  auto drive_id = checked_credential_id(id.str());
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  return drive_password_exists(*state.services->credentials, *drive_id);
}

Status drive_clear_password(AppState& state, DriveId id) {
  auto drive_id = checked_credential_id(id.str());
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  return drive_password_delete(*state.services->credentials, *drive_id);
}

// Works on the registry only, so the id needs no credential check, and the change leaves no
// activity entry.
Result<Drive> set_drive_delta_override(AppState& state, SetDriveDeltaOverridePayload payload) {
  auto drive_id = DriveId::from_arg(payload.drive_id);
  if (!drive_id.ok()) return std::move(drive_id).take_failure();
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drive = set_drive_delta_override_record(state.root, drive_id->str(), payload.delta_override);
  if (!drive.ok()) return code_of(std::move(drive));
  return std::move(drive).value();
}

std::string drive_display_name(const Drive& drive) {
  std::string_view name = trim_unicode_whitespace(drive.name);
  if (!name.empty() && !has_generated_prefix(name)) return std::string(name);
  if (drive.local_mount_path) {
    std::string_view path = trim_unicode_whitespace(*drive.local_mount_path);
    std::string_view last;
    size_t start = 0;
    // Walks the pieces between slashes of either kind and keeps the last non-empty one:
    // "/srv/data/Work/" gives "Work" despite its trailing slash. A path of "/" has no piece and
    // falls through to the id.
    while (start <= path.size()) {
      size_t end = path.find_first_of("/\\", start);
      if (end == std::string_view::npos) end = path.size();
      if (end > start) last = path.substr(start, end - start);
      start = end + 1;
    }
    if (!last.empty()) return std::string(last);
  }
  return drive.id;
}

Result<std::string> get_drive_display_name(AppState& state, DriveId drive_id) {
  auto locked = enter_drive_command(state, false);
  if (!locked.ok()) return std::move(locked).take_failure();
  auto drives = load_drives(state.root);
  if (!drives.ok()) return code_of(std::move(drives));
  for (const Drive& d : *drives) {
    if (d.id != drive_id.str()) continue;
    std::string label = drive_display_name(d);
    // The label can still be a generated id, either through the fallback to drive.id or from a
    // folder named that way; the search then stops and the single local drive is tried.
    if (!has_generated_prefix(label)) return label;
    break;
  }
  // Points into the loaded list and ends at the last local drive seen, so it is meaningful only
  // when the count is exactly one.
  const Drive* only_local = nullptr;
  size_t locals = 0;
  for (const Drive& d : *drives) {
    if (drive_command_iequals(d.type, "local")) {
      ++locals;
      only_local = &d;
    }
  }
  if (locals == 1) {
    std::string label = drive_display_name(*only_local);
    if (!label.starts_with("drive_local_")) return label;
  }
  return drive_id.str();
}

}  // namespace kelvo
