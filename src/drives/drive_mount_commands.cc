/*
 * Carries out mounting, unmounting and status reports by changing one drive's record in the
 * registry and then informing the services that depend on it. For a WebDAV drive the address
 * check, listing and placeholder step come before the record changes, so a refusal there leaves
 * its mounted state alone; background seeding starts after the change. The event is logged once
 * the record has been written, and a failure in a later step does not undo that write.
 */
#include "drives/drive_mount_commands.h"

#include "base/json.h"

#include "drives/drive_connection_status.h"
#include "drives/drive_registry.h"
#include "drives/drive_seeding.h"
#include "drives/placeholder_drive_hook.h"
#include "drives/portable_history_link.h"
#include "drives/remote_drive_client.h"
#include "drives/sync_root_folders.h"
#include "activity/activity_log.h"
#include "base/io_error.h"
#include "base/server_url.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/argument_checks.h"
#include "os/folders/known_folders.h"

namespace kelvo {

namespace {

// Expects a failed result. Being a template, it accepts a result of whatever value type, since
// just the error is read.
template <class T>
Failure<std::string> code_of(const IoResult<T>& result) {
  return failure(io_error_code(result.error()));
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  // An explicit null keeps the key present in the log entry when there is no text.
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json mount_drive_meta(const Drive& drive) {
  return {{"driveId", drive.id}, {"driveName", drive.name}, {"driveType", drive.type}};
}

// Expects the record as it is after the change; the old status has to be passed in as `from`,
// because the record no longer holds it.
nlohmann::json status_meta(const Drive& drive, const std::optional<std::string>& from,
                           const std::optional<std::string>& reason) {
  nlohmann::json meta = mount_drive_meta(drive);
  meta["fromStatus"] = text_or_null(from);
  meta["toStatus"] = drive.status;
  meta["status"] = drive.status;
  meta["reason"] = text_or_null(reason);
  return meta;
}

// The guard travels with the drive, so the I/O lock lasts as long as the caller keeps this object.
// The drive is a copy taken before the command changes anything.
struct Entered {
  IoLock::Guard guard;
  Drive drive;
};

// The lock, the ensure steps and the drive with `id`.
Result<Entered> enter_mount_command(const std::filesystem::path& root, IoLock& io_lock, std::string_view id) {
  auto guard = io_lock.lock();
  if (!guard) return failure("io_error");
  if (auto ensured = ensure_drives_file(root); !ensured.ok()) return code_of(ensured);
  // A log that cannot be prepared stops a mount or unmount here, before anything is changed;
  // update_drive_status ignores the same failure.
  if (auto log = activity_log_ensure(root); !log.ok()) return code_of(log);
  auto drives = load_drives(root);
  if (!drives.ok()) return code_of(drives);
  for (const Drive& d : *drives) {
    // Should two records share an id, the first is taken, which is also the one the registry's
    // change functions edit.
    if (d.id == id) return Entered{std::move(guard), d};
  }
  return failure("drive_not_found");
}

constexpr size_t kStatusTextMaxBytes = 8192;
// How deep the mount itself lists a WebDAV drive (the mount point is depth 0).
constexpr uint32_t kMountListingDepth = 2;

void refresh_history_location(const AppState& state) {
  portable_history_link(*state.services).history_folder_refresh(state.root, *state.services);
}

// The steps of a WebDAV mount before the registry changes: the address check, the
// listing reset, the shallow listing and the placeholder drive's pin. Returns the
// mount path (the placeholder drive's sync root).
Result<std::optional<std::string>> prepare_webdav_mount(const AppState& state, const Drive& drive) {
  // The drive's password travels with every listing: only over https, or to loopback.
  if (drive.server_url && !server_url_is_secure(*drive.server_url)) return failure("insecure_url");
  // Services without a client skip both the reset and the listing, and the mount goes on with the
  // placeholder step.
  if (const RemoteDriveClient* client = state.services->find<RemoteDriveClient>()) {
    if (IoStatus reset = client->reset_listing(state.root, drive); !reset.ok()) {
      return failure("metadata_init_failed: " + io_error_code(reset.error()));
    }
    // A drive without its password or server still mounts; its folders list later. A
    // server that does not answer holds the mount no longer than kRemoteWaitLimit.
    if (state.services->credentials) {
      RemoteCrawlBounds bounds;
      // Measured on the steady clock, so a change of the system time cannot stretch or cut the
      // wait.
      bounds.deadline = std::chrono::steady_clock::now() + kRemoteWaitLimit;
      (void)client->bootstrap_items(*state.services->credentials, state.root, drive, kMountListingDepth, bounds);
    }
  }
  // Reached even when the listing failed or was skipped, because its result is dropped above.
  placeholder_drive_after_listing(*state.services, state.root, drive, PlaceholderDriveStep::pin_and_reseed);
  // The drive's own folder in the sync root, so that its file names join onto it.
  const std::optional<std::string> folder = drive_sync_root_folder(state.root, drive.id);
  // Without a folder of its own the drive is given the sync root itself. The path ends up as a
  // JSON string in the registry, which must be UTF-8, hence the conversion.
  return std::optional<std::string>(utf8_lossy(folder ? *folder : cloud_files_sync_root().string()));
}

}  // namespace

Result<Drive> mount_drive(AppState& state, DriveId drive_id) {
  const std::filesystem::path& root = state.root;
  const std::string& id = drive_id;
  auto entered = enter_mount_command(root, *state.io_lock, id);
  if (!entered.ok()) return std::move(entered).take_failure();
  const Drive& found = entered->drive;
  const bool webdav = ascii_lower(found.type) == "webdav";
  // Used as it stands for drives other than WebDAV. When it is absent, set_drive_mounted leaves
  // the stored system mount path unchanged.
  std::optional<std::string> mount_path = found.local_mount_path;
  if (webdav) {
    auto prepared = prepare_webdav_mount(state, found);
    if (!prepared.ok()) return std::move(prepared).take_failure();
    mount_path = std::move(prepared).value();
  }

  auto mounted = set_drive_mounted(root, id, true, mount_path);
  if (!mounted.ok()) return code_of(mounted);
  if (webdav) {
    // Started after the registry write, so a mount that fails there leaves no background listing
    // behind.
    if (DriveSeeding* seeding = state.services->find<DriveSeeding>()) {
      (void)seeding->start(state.services->credentials, root, found, placeholder_drive_reseed(*state.services));
    }
  }
  refresh_history_location(state);
  activity_log_append_best_effort(root, "drive.mount", mount_drive_meta(*mounted));
  // Other types are returned here with the status they already had; the probe below is for local
  // drives.
  if (ascii_lower(mounted->type) != "local") return std::move(mounted).value();

  const RemoteDriveClient* client = state.services->find<RemoteDriveClient>();
  if (!client) return std::move(mounted).value();
  Status probe = client->probe_connection(*mounted, std::nullopt);
  // A successful probe is passed on as "no error", so one function chooses the status for both
  // outcomes.
  std::string status = drive_status_for_error(probe.ok() ? std::nullopt : std::optional(probe.error()));
  auto saved = set_drive_status(root, id, status);
  if (!saved.ok()) return std::move(mounted).value();
  // Compared with the record the mount has just written, so a probe that confirms the stored
  // status adds no log entry.
  if (saved->status != mounted->status) {
    activity_log_append_best_effort(root, "drive.status", status_meta(*saved, mounted->status, "mount_drive"));
  }
  return std::move(saved).value();
}

Result<UnmountedDrive> unmount_drive(AppState& state, DriveId drive_id) {
  const std::filesystem::path& root = state.root;
  const std::string& id = drive_id;
  auto entered = enter_mount_command(root, *state.io_lock, id);
  if (!entered.ok()) return std::move(entered).take_failure();
  // Passing false together with no path is what makes set_drive_mounted clear the stored mount
  // path.
  auto unmounted = set_drive_mounted(root, id, false, std::nullopt);
  if (!unmounted.ok()) return code_of(unmounted);
  // Comes after the registry write, so an unmount that fails there leaves the seeding running for
  // a drive that is still mounted.
  if (DriveSeeding* seeding = state.services->find<DriveSeeding>()) seeding->stop_drive(id);
  refresh_history_location(state);
  activity_log_append_best_effort(root, "drive.unmount", mount_drive_meta(*unmounted));
  UnmountedDrive result;
  // Assigning through the base reference fills the Drive part alone; the extra member keeps its
  // empty default.
  static_cast<Drive&>(result) = std::move(unmounted).value();
  return result;
}

Result<Drive> update_drive_status(AppState& state, DriveId drive_id, std::string status_text,
                                  std::optional<std::string> reason_text, std::optional<std::string> error_text) {
  // All three texts are checked before the lock is taken, so bad input changes nothing and does
  // not wait for other commands.
  auto canonical = normalize_status_arg(status_text);
  if (!canonical.ok()) return std::move(canonical).take_failure();
  auto reason = optional_trimmed_arg(reason_text, kStatusTextMaxBytes);
  if (!reason.ok()) return std::move(reason).take_failure();
  auto error_code = optional_trimmed_arg(error_text, kStatusTextMaxBytes);
  if (!error_code.ok()) return std::move(error_code).take_failure();
  const std::string& status = *canonical;

  const std::filesystem::path& root = state.root;
  const std::string& id = drive_id;
  auto guard = state.io_lock->lock();
  if (!guard) return failure("io_error");
  if (auto ensured = ensure_drives_file(root); !ensured.ok()) return code_of(ensured);
  (void)activity_log_ensure(root);
  std::optional<std::string> previous;
  // A failed load is not reported here: set_drive_status reads the file again and returns its own
  // error if the trouble remains.
  if (auto drives = load_drives(root); drives.ok()) {
    for (const Drive& d : *drives) {
      if (d.id == id) {
        previous = d.status;
        break;
      }
    }
  }
  auto saved = set_drive_status(root, id, status);
  if (!saved.ok()) return code_of(saved);
  // load_drives returns normalised statuses, so for a drive of a known type a stored "Online" and
  // a new "online" compare equal and nothing is logged.
  if (!previous || *previous != saved->status) {
    nlohmann::json meta = status_meta(*saved, previous, *reason);
    meta["errorCode"] = text_or_null(*error_code);
    activity_log_append_best_effort(root, "drive.status", std::move(meta));
  }
  return std::move(saved).value();
}

}  // namespace kelvo
