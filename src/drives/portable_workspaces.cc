/*
 * Ties the local drives of the registry to a sidecar kept in their folder and to a workspace id
 * recorded under the data root, so a drive can be recognised when its folder turns up elsewhere.
 * Adding a drive decides whether the sidecar's id is used again or replaced; the start-up pass
 * compares sidecar and record before it re-points a drive. Searches share scan_root, whose visitor
 * ends the walk by returning true. In adoption the registry is written first, then the sidecar,
 * then the binding, since each needs the one before. File-id and history work goes through the
 * history link of the services.
 */
#include "drives/portable_workspaces.h"

#include <set>
#include <system_error>

#include "drives/drive_ids.h"
#include "drives/portable_history_link.h"
#include "drives/portable_sidecar.h"
#include "drives/portable_workspace_bindings.h"
#include "base/clock.h"
#include "base/random_uuid.h"
#include "base/relative_path.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/volumes/workspace_candidate_roots.h"

namespace kelvo {

namespace {

// Counts plain files as well as folders, because scan_root counts each entry whose type it could
// read.
constexpr size_t kMaxEntriesPerRoot = 64;

bool is_local_type(std::string_view type) { return ascii_lower(type) == "local"; }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

// Makes absent and blank text the same case, so callers test one optional. " /mnt/a " gives
// "/mnt/a", and "   " gives nothing. It judges no path, which is why the bookmark can go through
// it too.
std::optional<std::string> trimmed_folder(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A drive's folder as text, when it is one a drive may keep: a stored relative path
// or the root (an older or hand-edited drives.json) counts as no folder, so nothing
// is read or written against the working folder or at "/".
std::optional<std::string> drive_folder(const std::optional<std::string>& text) {
  auto folder = trimmed_folder(text);
  if (!folder || !local_folder_path_is_acceptable(*folder)) return std::nullopt;
  return folder;
}

// An error counts as "not there", so a folder that cannot be examined is handled like one that is
// gone.
bool folder_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The folders a scan looks at on one root: the root, then up to 64 readable direct
// subfolders in listing order.
template <class Visit>
bool scan_root(const std::filesystem::path& root, Visit&& visit) {
  // The root is visited before it is listed, so a sidecar on the root itself wins over one in a
  // subfolder. A true from the visitor ends the walk and is passed on to the caller.
  if (visit(root)) return true;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  size_t examined = 0;
  // A root that cannot be opened, or a listing that fails part way, ends the loop quietly: the
  // scan reports "not found", not an error.
  for (; !ec && it != end && examined < kMaxEntriesPerRoot; it.increment(ec)) {
    // Kept apart from `ec`, which the loop condition tests: one entry with an unreadable type is
    // skipped, without counting towards the limit, and the walk goes on.
    std::error_code type_ec;
    bool directory = it->is_directory(type_ec);
    if (type_ec) continue;
    ++examined;
    if (directory && visit(it->path())) return true;
  }
  return false;
}

// Folders that name the same place once links and "." are resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // A path that does not exist gives an error or false here, so the answer is then "not the same".
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Whether the sidecar found in `folder` may give its drive id to a drive added there.
bool sidecar_id_believable(const std::filesystem::path& data_root, const PortableWorkspaceSidecar& sidecar,
                           const std::filesystem::path& folder, const std::vector<Drive>& drives) {
  // The form is checked before the registry is searched, so an id of another shape is refused even
  // when no drive has it.
  if (!is_generated_drive_id(sidecar.drive_id) || !sidecar.drive_id.starts_with("drive_local_")) return false;
  auto registered = std::find_if(drives.begin(), drives.end(),
                                 [&](const Drive& d) { return d.id == sidecar.drive_id; });
  // No drive holds the id, so taking it over cannot re-point an existing one.
  if (registered == drives.end()) return true;
  if (!is_local_type(registered->type)) return false;
  auto own_folder = drive_folder(registered->local_mount_path);
  // While the drive's own folder is present, only that folder may use the id. If /mnt/a is copied
  // with its sidecar to /mnt/b, adding /mnt/b fails this test and gets a drive of its own.
  if (own_folder && folder_exists(*own_folder)) return same_folder(*own_folder, folder);
  // With the own folder gone, this may be the same workspace at a new place, and the recorded
  // workspace id has to confirm it. A drive without a record compares unequal, so it is not
  // believed.
  return recorded_workspace_id(data_root, sidecar.drive_id) == sidecar.workspace_id;
}

// Brings the folder's copy of the file ids into the data root for this drive. A folder without
// that copy is normal and skipped, and the outcome is dropped because callers go on either way.
void import_file_ids(const PortableHistoryLink& link, const std::filesystem::path& data_root,
                     const std::filesystem::path& folder, const std::string& drive_id) {
  std::filesystem::path copy =
      folder / std::string(kWorkspaceFolderName) / std::string(kWorkspaceFileIdsName);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(copy, ec)) return;
  (void)link.import_file_ids(data_root, copy, drive_id);
}

// The opposite direction to import_file_ids: the data root's ids are written to the copy in the
// folder, with no drive id to narrow them.
void export_file_ids(const PortableHistoryLink& link, const std::filesystem::path& data_root,
                     const std::filesystem::path& folder) {
  if (!workspace_folder_usable(folder)) return;
  std::filesystem::path copy =
      folder / std::string(kWorkspaceFolderName) / std::string(kWorkspaceFileIdsName);
  (void)link.export_file_ids(data_root, copy);
}

// Registers a drive under a fresh id and writes a new sidecar over whatever the folder carried.
// The drive comes first because the sidecar stores its id. If the sidecar cannot be written the
// drive still stands, but without a binding, so the start-up pass will not search for it once its
// folder is gone.
IoResult<Drive> adopt_new(const std::filesystem::path& data_root, const VolumeProbe& probe,
                          const ValidNewDrive& new_drive, const std::filesystem::path& folder) {
  auto drive = create_drive_from_new(data_root, new_drive);
  if (!drive.ok()) return drive;
  PortableWorkspaceSidecar sidecar;
  sidecar.workspace_id = random_uuid_v4();
  sidecar.drive_id = drive->id;
  sidecar.name = std::string(trim_unicode_whitespace(drive->name));
  sidecar.volume_mount = portable_volume_info(probe, folder);
  sidecar.created_at_ms = sidecar.updated_at_ms = now_ms();
  // The binding is recorded only after the sidecar is on disk; otherwise the data root could hold
  // a workspace id that the folder does not carry.
  if (portable_sidecar_write(folder, sidecar).ok()) {
    (void)record_workspace_binding(data_root, drive->id, sidecar.workspace_id);
  }
  return drive;
}

// A folder coming back to the registry keeps the name it was last given (the sidecar
// carries it), not the default the caller offers.
ValidNewDrive with_sidecar_name(const ValidNewDrive& new_drive, const PortableWorkspaceSidecar& sidecar) {
  // A blank name would replace a usable one, so the caller's drive is kept as it is.
  if (is_blank(sidecar.name)) return new_drive;
  NewDrive renamed = new_drive.fields();
  renamed.name = sidecar.name;
  // The sidecar's name has not passed the drive checks, so the changed record is validated again.
  // If it fails, the caller's whole record is used.
  auto valid = validate_new_drive(renamed);
  return valid.ok() ? std::move(valid).value() : new_drive;
}

}  // namespace

std::vector<std::filesystem::path> portable_volume_roots(const VolumeProbe& probe) {
  auto roots = workspace_candidate_roots(probe);
  if (!roots.ok()) return {};
  return std::move(roots).value();
}

std::optional<std::filesystem::path> portable_workspace_find(const VolumeProbe& probe, std::string_view drive_id) {
  std::optional<std::filesystem::path> found;
  // Roots are tried in the order given and the first match ends both loops. When two folders carry
  // the same drive id, the earlier one is returned and the other goes unnoticed.
  for (const auto& root : portable_volume_roots(probe)) {
    bool hit = scan_root(root, [&](const std::filesystem::path& folder) {
      auto sidecar = portable_sidecar_read(folder);
      // The ids are compared exactly as stored, with no trimming or case folding.
      if (!sidecar || sidecar->drive_id != drive_id) return false;
      found = folder;
      return true;
    });
    if (hit) break;
  }
  return found;
}

std::optional<std::string> portable_workspace_root_for(const VolumeProbe& probe, std::string_view drive_id) {
  auto folder = portable_workspace_find(probe, drive_id);
  if (!folder) return std::nullopt;
  return path_text(*folder);
}

std::optional<std::filesystem::path> resolve_drive_file_path(const std::filesystem::path& data_root,
                                                             const VolumeProbe& probe,
                                                             std::string_view drive_id,
                                                             std::string_view relative) {
  std::string_view rel = trim_unicode_whitespace(relative);
  if (rel.empty() || !relative_path_is_safe(rel)) return std::nullopt;
  auto drives = load_drives(data_root);
  // An unreadable registry gives nothing rather than a scan, since it is then unknown whether the
  // drive has a folder of its own.
  if (!drives.ok()) return std::nullopt;
  std::optional<std::filesystem::path> base;
  for (const auto& d : *drives) {
    if (d.id != drive_id) continue;
    if (d.local_mount_path && !is_blank(*d.local_mount_path)) base = std::filesystem::path(*d.local_mount_path);
    break;
  }
  // The scan serves a drive without a stored folder, or an id that is not registered. A stored
  // folder that is gone does not lead here: the file is then simply not found below.
  if (!base) base = portable_workspace_find(probe, drive_id);
  if (!base) return std::nullopt;
  std::filesystem::path candidate = *base / std::filesystem::path(std::string(rel));
  std::error_code ec;
  // symlink_status looks at the last component itself, so a link is refused as the file even when
  // its target is a regular file inside the base.
  auto status = std::filesystem::symlink_status(candidate, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
  // The folders on the way may be links; the file must still lie inside the base.
  auto canonical_base = std::filesystem::canonical(*base, ec);
  if (ec) return std::nullopt;
  auto canonical_file = std::filesystem::canonical(candidate, ec);
  if (ec) return std::nullopt;
  // Compares whole components, not characters. With base /mnt/a, the file /mnt/ab/x differs at "a"
  // against "ab" and is refused, though its text starts with the base's. The base must be used up
  // completely for the file to lie inside.
  auto [base_end, file_it] = std::mismatch(canonical_base.begin(), canonical_base.end(),
                                           canonical_file.begin(), canonical_file.end());
  if (base_end != canonical_base.end()) return std::nullopt;
  // The joined path is returned, not the resolved one, so it keeps the spelling of the drive's
  // folder.
  return candidate;
}

IoResult<Drive> portable_workspace_adopt(const std::filesystem::path& data_root, const Services& services,
                                         const ValidNewDrive& new_drive) {
  const VolumeProbe& probe = *services.volumes;
  // Checked before anything is read or registered, so a refused folder leaves registry and disk
  // untouched.
  auto folder_text = drive_folder(new_drive->local_mount_path);
  if (!folder_text) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_local_path"));
  std::filesystem::path folder(*folder_text);

  auto sidecar = portable_sidecar_read(folder);
  if (!sidecar) return adopt_new(data_root, probe, new_drive, folder);
  auto drives = load_drives(data_root);
  if (!drives.ok()) return std::move(drives).take_failure();
  // The sidecar exists but its id may not be used, so adopt_new gives the folder a new drive and
  // replaces the sidecar.
  if (!sidecar_id_believable(data_root, *sidecar, folder, *drives)) {
    return adopt_new(data_root, probe, new_drive, folder);
  }

  bool registered = std::any_of(drives->begin(), drives->end(),
                                [&](const Drive& d) { return d.id == sidecar->drive_id; });
  // A registered drive takes the caller's settings, name included, because this is an edit of it.
  // An unregistered one returns under its old id with the sidecar's name.
  auto drive = registered ? apply_drive_patch(data_root, sidecar->drive_id, new_drive)
                          : upsert_drive_with_id(data_root, sidecar->drive_id, with_sidecar_name(new_drive, *sidecar));
  if (!drive.ok()) return drive;

  // Takes the name as the registry answered it. The workspace id and creation time stay as read,
  // so the folder remains the same workspace.
  sidecar->name = drive->name;
  sidecar->volume_mount = portable_volume_info(probe, folder);
  sidecar->updated_at_ms = now_ms();
  if (portable_sidecar_write(folder, *sidecar).ok()) {
    (void)record_workspace_binding(data_root, drive->id, sidecar->workspace_id);
  }
  // Runs even when the sidecar could not be rewritten, as it needs only the folder and the drive's
  // id.
  import_file_ids(portable_history_link(services), data_root, folder, drive->id);
  return drive;
}

void portable_workspace_after_add(const std::filesystem::path& data_root, const Services& services,
                                  const Drive& drive) {
  const PortableHistoryLink& link = portable_history_link(services);
  auto folder_text = drive_folder(drive.local_mount_path);
  if (!folder_text) return;
  std::filesystem::path folder(*folder_text);
  // Done before the volume test, so folders on the system volume get their file-id copy too.
  export_file_ids(link, data_root, folder);

  if (!lies_off_system_volume(*services.volumes, folder) || !workspace_folder_usable(folder)) return;
  if (!link.history_relocatable(data_root)) return;
  std::optional<std::string> bookmark = trimmed_folder(drive.local_bookmark);
  std::filesystem::path history = folder / std::string(kWorkspaceFolderName) / "History";
  std::error_code ec;
  // The folder has to exist before the history link is pointed at it. One that is already there is
  // no error, so adding the same workspace again passes.
  std::filesystem::create_directories(history, ec);
  if (ec) return;
  // The refresh follows only a successful switch; after a failed one there is no new history
  // folder to pick up.
  if (link.use_history_folder(data_root, history, bookmark)) link.history_folder_refresh(data_root, services);
}

void portable_workspace_after_update(const Drive& drive) {
  if (!is_local_type(drive.type)) return;
  auto folder_text = drive_folder(drive.local_mount_path);
  if (!folder_text) return;
  std::filesystem::path folder(*folder_text);
  auto sidecar = portable_sidecar_read(folder);
  // A sidecar naming another drive belongs to that drive, so its name is not changed from here.
  if (!sidecar || sidecar->drive_id != drive.id) return;
  std::string name(trim_unicode_whitespace(drive.name));
  // An unchanged name skips the write, so the update time moves only with a real rename.
  if (sidecar->name == name) return;
  sidecar->name = std::move(name);
  sidecar->updated_at_ms = now_ms();
  (void)portable_sidecar_write(folder, *sidecar);
}

IoResult<size_t> portable_workspaces_reconcile(const std::filesystem::path& data_root, const Services& services) {
  const PortableHistoryLink& link = portable_history_link(services);
  auto drives = load_drives(data_root);
  if (!drives.ok()) return std::move(drives).take_failure();
  size_t reattached = 0;
  // Walks the list as loaded at the start; patches made below go to the registry and do not change
  // it.
  for (const auto& drive : *drives) {
    if (!is_local_type(drive.type)) continue;
    auto folder_text = drive_folder(drive.local_mount_path);
    if (folder_text && folder_exists(*folder_text)) {
      auto sidecar = portable_sidecar_read(*folder_text);
      if (sidecar && sidecar->drive_id == drive.id) {
        // Import comes before export, so the ids in the folder's copy are read before that copy is
        // written anew.
        import_file_ids(link, data_root, *folder_text, drive.id);
        export_file_ids(link, data_root, *folder_text);
      }
      // A folder that is present is never searched for elsewhere, even when its sidecar is missing
      // or names another drive.
      continue;
    }
    auto recorded = recorded_workspace_id(data_root, drive.id);
    // Without a record nothing found could be confirmed, so the volumes are not scanned.
    if (!recorded) continue;
    auto found = portable_workspace_find(*services.volumes, drive.id);
    if (!found) continue;
    auto sidecar = portable_sidecar_read(*found);
    // The search matched the drive id alone; the workspace id is the second proof. On a mismatch
    // the drive stays as it was, and no later folder is tried.
    if (!sidecar || sidecar->workspace_id != *recorded) continue;
    // The drive's own settings with the new folder, and no password.
    NewDrive patch{drive.name,        drive.type,        drive.server_url,     drive.username, std::nullopt,
                   drive.mount_point, path_text(*found), drive.local_bookmark, drive.webdav_usage};
    auto valid = validate_new_drive(patch);
    // A refused patch skips this drive only: the others are still handled, and it is not counted
    // as re-attached.
    if (!valid.ok() || !apply_drive_patch(data_root, drive.id, *valid).ok()) continue;
    import_file_ids(link, data_root, *found, drive.id);
    ++reattached;
  }
  return reattached;
}

std::vector<PortableWorkspaceNeedingGrant> portable_workspaces_needing_grant(
    const std::filesystem::path& data_root, const VolumeProbe& probe) {
  std::vector<PortableWorkspaceNeedingGrant> listed;
  std::set<std::string> seen;
  for (const auto& root : portable_volume_roots(probe)) {
    if (!folder_exists(root)) continue;
    // The visitor returns false on each path, so the scan goes through the whole root and can list
    // several workspaces.
    scan_root(root, [&](const std::filesystem::path& folder) {
      auto sidecar = portable_sidecar_read(folder);
      if (!sidecar || !is_generated_drive_id(sidecar->drive_id)) return false;
      // The set spans all roots, so a copy of a workspace on a second volume is not listed again.
      if (!seen.insert(sidecar->drive_id).second) return false;
      auto drives = load_drives(data_root);
      // When the registry cannot be read the workspace is left out, not reported as one whose
      // drive is missing.
      if (!drives.ok()) return false;
      bool registered = std::any_of(drives->begin(), drives->end(),
                                    [&](const Drive& d) { return d.id == sidecar->drive_id; });
      if (registered) return false;
      PortableWorkspaceNeedingGrant item;
      item.drive_id = sidecar->drive_id;
      std::string last = folder.filename().string();
      // Prefers the sidecar's name, then the folder's last component, then the id. A blank name in
      // /media/stick/Work shows "Work"; a path ending in "/" has an empty last component and shows
      // the id.
      item.name = !is_blank(sidecar->name) ? sidecar->name : !last.empty() ? last : sidecar->drive_id;
      item.local_mount_path = path_text(folder);
      listed.push_back(std::move(item));
      return false;
    });
  }
  return listed;
}

Result<std::vector<PortableWorkspaceNeedingGrant>> list_portable_workspaces_needing_grant(
    AppState& state) {
  // Held until the return, so the scan and its registry reads run under one lock.
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  return portable_workspaces_needing_grant(state.root, *state.services->volumes);
}

Result<std::optional<Drive>> grant_portable_workspace_folder(AppState&, std::optional<std::string>) {
  return std::optional<Drive>{};
}

}  // namespace kelvo
