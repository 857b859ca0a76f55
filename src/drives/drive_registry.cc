/*
 * Keeps the drives in one JSON file and edits a record in a fixed cycle: take the lock, read,
 * clamp long fields, change in memory, write the whole file back. Public functions take the lock
 * and pass the work to helpers ending in "_locked", which expect it to be held. Reading can change
 * the disk too, since an oversized or unreadable file is moved aside and an unparsable one is
 * rebuilt. Fields for new or patched drives arrive as a ValidNewDrive, made by validate_new_drive,
 * so the helpers store them without checking them again.
 */
#include "drives/drive_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iostream>
#include <mutex>
#include <utility>

#include "activity/activity_log.h"
#include "drives/drive_ids.h"
#include "drives/drive_registry_rebuild.h"
#include "settings/sections/delta_store.h"
#include "base/file_stamp.h"
#include "base/stamped_file_cache.h"
#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/file_lock.h"
#include "core/data_locks.h"
#include "core/data_paths.h"
#include "base/move_aside.h"
#include "base/server_url.h"
#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

// Held for every read-change-write cycle of drives.json and for every load (which may
// rewrite the file), paired with the flock of its lock file (.locks/drives.json.lock),
// so that other processes on the data root are excluded too. Innermost lock: nothing
// else is taken while it is held.
std::mutex& drives_mutex() {
  // A local static is built on first use, so the mutex is ready even for a caller that runs during
  // static initialisation.
  static std::mutex m;
  return m;
}

// Rebuilds of an unreadable registry made under the lock, said (activity log, notice)
// once the lock is let go: the activity log has its own lock, which is never taken
// inside this one.
struct PendingRebuild {
  // Stored with each entry because the list below is shared by the whole process, whatever data
  // root a rebuild belongs to.
  std::filesystem::path data_root;
  DrivesRebuiltNotice notice;
};
std::mutex g_rebuilds_mutex;  // leaf: guards only the list below
std::vector<PendingRebuild> g_rebuilds;

void report_rebuilds() {
  std::vector<PendingRebuild> taken;
  {
    std::lock_guard<std::mutex> hold(g_rebuilds_mutex);
    // Swapping the list out means each rebuild is reported once, even when two threads get here
    // together, and the slow saving and logging run without g_rebuilds_mutex.
    taken.swap(g_rebuilds);
  }
  for (PendingRebuild& done : taken) {
    drives_rebuilt_notice_save(done.data_root, done.notice);
    activity_log_append_best_effort(done.data_root, "drives.registry_rebuilt",
                                    {{"keptAs", done.notice.kept_as},
                                     {"fromCopy", done.notice.from_copy},
                                     {"fromFolders", done.notice.from_folders},
                                     {"drives", done.notice.names.size()}});
  }
}

// The registry's lock; letting it go says the rebuilds made under it.
class DrivesLock {
 public:
  explicit DrivesLock(ProcessFileLock lock) : lock_(std::move(lock)) {}
  // Clearing the source's owns_ turns its destructor into a no-op. Otherwise the emptied object
  // would report rebuilds while the new one still holds the lock.
  DrivesLock(DrivesLock&& other) noexcept : lock_(std::move(other.lock_)), owns_(std::exchange(other.owns_, false)) {}
  DrivesLock& operator=(DrivesLock&&) = delete;
  ~DrivesLock() {
    if (!owns_) return;
    // Released by hand because members are destroyed after this body has run; without this line
    // the reports below would be made with the lock still held.
    lock_.release();
    report_rebuilds();
  }

 private:
  ProcessFileLock lock_;
  bool owns_ = true;
};

// The lock lasts as long as the returned object. A std::mutex must not be taken twice by one
// thread, so code holding it has to call the "_locked" helpers and not public functions such as
// load_drives.
IoResult<DrivesLock> lock_drives(const std::filesystem::path& data_root) {
  auto lock = ProcessFileLock::acquire(drives_mutex(), data_lock_file(data_root, "drives.json"));
  if (!lock.ok()) return std::move(lock).take_failure();
  return DrivesLock(std::move(lock).value());
}

Failure<IoError> drive_failure(std::string_view c, IoErrorKind kind = IoErrorKind::invalid_input) {
  return failure(IoError::with_message(kind, std::string(c)));
}

std::string drive_trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

bool drive_type_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// --- clamping ---------------------------------------------------------------------------

bool clamp_required(std::string& text, size_t limit) {
  // Required text is shortened but never dropped, even when blank, because the record must have
  // the field. True tells the caller that the stored value no longer matches.
  if (text.size() <= limit) return false;
  text = truncate_utf8_to(text, limit);
  return true;
}

bool clamp_optional(std::optional<std::string>& text, size_t limit) {
  if (!text) return false;
  std::string cut = truncate_utf8_to(*text, limit);
  // A blank value becomes absent and counts as a change even when it is within the limit, so "   "
  // is stored as null after the next rewrite.
  if (is_blank(cut)) {
    text.reset();
    return true;
  }
  // Cutting can only shorten the text, so an equal size means that nothing was cut.
  if (cut.size() == text->size()) return false;
  *text = std::move(cut);
  return true;
}

// --- reading and writing under the mutex ------------------------------------------------

IoResult<DrivesFile> read_drives_locked(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kDrivesFileRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st;
  // The size is tested before reading, so a huge file is never loaded. Its drives are not
  // recovered: the caller gets an empty registry, and nothing is written in the file's place here.
  // When stat itself fails, the read below supplies the error.
  if (::stat(path->c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kDrivesFileMaxBytes) {
    auto backup = move_aside(*path, "oversized");
    std::cerr << "[drives] drives.json too large (" << st.st_size << " bytes), moved aside ("
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    return DrivesFile{};
  }
  auto read = drives_json_read(data_root, kDrivesFileRel);
  if (!read.ok() && is_not_a_regular_file(read.error())) {
    // A FIFO, device or link in its place: kept aside, and the registry starts empty.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "[drives] drives.json not_a_regular_file, moved aside ("
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    return DrivesFile{};
  }
  // Just a file that was read but did not parse leads to a rebuild. Other errors, such as a
  // missing file or refused permission, are returned as they are and leave the disk alone.
  if (!read.ok() && read.error().kind == IoErrorKind::invalid_data &&
      read.error().message == "invalid_json") {
    // Kept aside, and the registry rebuilt from what the copy and the folder records
    // still say: protection never ends with the file.
    auto backup = move_aside(*path, "corrupt");
    std::cerr << "[drives] drives.json invalid_json, moved aside ("
              << (backup.ok() ? backup->filename().string() : "move failed") << ")" << std::endl;
    // The broken file is still in place when the move fails, and writing a rebuilt one would
    // destroy what it holds, so the error is returned instead.
    if (!backup.ok()) return read;
    PendingRebuild done{data_root, {}};
    DrivesFile rebuilt = rebuild_drives_file(data_root, *backup, done.notice);
    // A failed write is logged, and the rebuilt list is still returned so that the caller can go
    // on with it.
    if (auto written = drives_json_write(data_root, kDrivesFileRel, rebuilt); !written.ok()) {
      std::cerr << "[drives] rebuilt registry not written: " << io_error_code(written.error()) << std::endl;
    }
    std::cerr << "[drives] drives.json rebuilt: " << done.notice.from_copy << " from the kept copy, "
              << done.notice.from_folders << " from the folder records" << std::endl;
    {
      std::lock_guard<std::mutex> hold(g_rebuilds_mutex);
      g_rebuilds.push_back(std::move(done));
    }
    return rebuilt;
  }
  return read;
}

// Read and clamp; with `missing_is_empty` a missing file reads as an empty registry.
IoResult<DrivesFile> read_clamped_locked(const std::filesystem::path& data_root,
                                         bool missing_is_empty = false) {
  auto read = read_drives_locked(data_root);
  if (!read.ok()) {
    // Used when inserting, where the first drive may create the file. For edits and removals a
    // missing file stays an error, as there is no drive to change.
    if (missing_is_empty && read.error().kind == IoErrorKind::not_found) return DrivesFile{};
    return read;
  }
  // The result is ignored: the shortened values reach the disk only if the caller writes the file.
  clamp_drive_list(read->drives);
  return read;
}

IoStatus write_locked(const std::filesystem::path& data_root, const DrivesFile& file) {
  return drives_json_write(data_root, kDrivesFileRel, file);
}

IoResult<std::vector<Drive>> load_locked(const std::filesystem::path& data_root) {
  auto read = read_drives_locked(data_root);
  if (!read.ok()) return std::move(read).take_failure();
  DrivesFile file = std::move(read).value();
  bool changed = clamp_drive_list(file.drives);
  // normalize_drive stands on the left of || so that it runs for every drive; the other way round,
  // the first change would skip the rest.
  for (Drive& d : file.drives) changed = normalize_drive(d) || changed;
  // A failed write is passed over, since the caller still gets the corrected list and a later load
  // will make the same corrections again.
  if (changed) (void)write_locked(data_root, file);
  return std::move(file.drives);
}

// The pointer goes into the vector, so it must not be used after an element is added or removed.
// It is null when no drive has the id.
Drive* first_with_id(std::vector<Drive>& drives, std::string_view id) {
  auto it = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.id == id; });
  return it == drives.end() ? nullptr : &*it;
}

// Read, clamp, let `change` edit the first drive with `id`, stamp and write it back.
IoResult<Drive> change_drive_locked(const std::filesystem::path& data_root, std::string_view id,
                                    const std::function<void(Drive&)>& change) {
  auto read = read_clamped_locked(data_root);
  if (!read.ok()) return std::move(read).take_failure();
  Drive* drive = first_with_id(read->drives, id);
  if (drive == nullptr) return drive_failure("drive_not_found", IoErrorKind::not_found);
  // Runs with the registry's lock held, so `change` must edit the drive and nothing more; calling
  // a public function of the registry from it would take the lock twice.
  change(*drive);
  // Stamped on each call, even when `change` set the value that was already there.
  drive->updated_at_ms = now_ms();
  Drive result = *drive;
  auto written = write_locked(data_root, *read);
  if (!written.ok()) return std::move(written).take_failure();
  return result;
}

IoResult<Drive> insert_locked(const std::filesystem::path& data_root,
                              const std::function<std::string(const std::vector<Drive>&)>& make_id,
                              const NewDrive& nd, std::string_view canonical_type) {
  auto read = read_clamped_locked(data_root, /*missing_is_empty=*/true);
  if (!read.ok()) return std::move(read).take_failure();
  std::optional<std::string> usage;
  if (canonical_type == "webdav") {
    usage = normalize_webdav_usage(nd.webdav_usage);
    // At most one drive may hold the cloud history. The test and the write happen under the same
    // lock, so two drives created at once cannot both pass.
    if (*usage == "cloud_history" &&
        std::any_of(read->drives.begin(), read->drives.end(), drive_is_cloud_history)) {
      return drive_failure("cloud_history_drive_exists", IoErrorKind::already_exists);
    }
  }
  // The password in `nd` is not copied, so it never reaches the registry file.
  Drive d;
  // The id is chosen from the list just read under the lock, so no other writer can take a
  // generated id before it is stored.
  d.id = make_id(read->drives);
  d.name = nd.name;
  d.type = std::string(canonical_type);
  d.status = "offline";
  d.server_url = nd.server_url;
  d.username = nd.username;
  d.mount_point = nd.mount_point;
  d.local_mount_path = nd.local_mount_path;
  d.local_bookmark = nd.local_bookmark;
  d.webdav_usage = usage;
  d.backend_read_only = false;
  d.mounted = false;
  // One clock reading serves both stamps, so they are equal in a new record.
  d.created_at_ms = d.updated_at_ms = now_ms();
  read->drives.push_back(d);
  auto written = write_locked(data_root, *read);
  if (!written.ok()) return std::move(written).take_failure();
  return d;
}

IoResult<Drive> patch_locked(const std::filesystem::path& data_root, std::string_view id,
                             const ValidNewDrive& valid) {
  const auto& type = valid.kind();
  if (!type) return drive_failure("invalid_drive_type");
  auto read = read_clamped_locked(data_root);
  if (!read.ok()) return std::move(read).take_failure();
  std::optional<std::string> usage;
  if (*type == "webdav") {
    usage = normalize_webdav_usage(valid->webdav_usage);
    // The drive being patched is left out of the search, so the present cloud history drive can be
    // saved again with the same usage.
    if (*usage == "cloud_history" &&
        std::any_of(read->drives.begin(), read->drives.end(),
                    [&](const Drive& d) { return d.id != id && drive_is_cloud_history(d); })) {
      return drive_failure("cloud_history_drive_exists", IoErrorKind::already_exists);
    }
  }
  // Looked up after the usage check, so an unknown id asking for cloud history while another drive
  // has it gets "cloud_history_drive_exists".
  Drive* d = first_with_id(read->drives, id);
  if (d == nullptr) return drive_failure("drive_not_found", IoErrorKind::not_found);
  d->name = valid->name;
  d->type = *type;
  // The patch replaces these fields as a whole: a value absent from it clears the stored one.
  // Status, mounted state and creation time are not touched.
  d->server_url = valid->server_url;
  d->username = valid->username;
  d->mount_point = valid->mount_point;
  d->local_mount_path = valid->local_mount_path;
  // The exception to that rule: a patch without a bookmark keeps the stored one.
  if (valid->local_bookmark) d->local_bookmark = valid->local_bookmark;
  d->webdav_usage = usage;
  d->updated_at_ms = now_ms();
  Drive result = *d;
  auto written = write_locked(data_root, *read);
  if (!written.ok()) return std::move(written).take_failure();
  return result;
}

std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = drive_trimmed(*text);
  // Blank text counts as not given: "  x " becomes "x", and "   " becomes absent.
  if (t.empty()) return std::nullopt;
  return t;
}


}  // namespace

// --- the file ---------------------------------------------------------------------------

IoStatus ensure_drives_file(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kDrivesFileRel);
  if (!path.ok()) return std::move(path).take_failure();
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  struct stat st;
  // lstat sees a link itself, so even one that points nowhere counts as present and is not
  // replaced by an empty registry.
  if (::lstat(path->c_str(), &st) == 0) return {};
  // Creation follows only from "no such file". After another error a registry may well be there,
  // and writing an empty one would erase it.
  if (errno != ENOENT) return failure(IoError::from_errno(errno));
  return write_locked(data_root, DrivesFile{});
}

IoResult<DrivesFile> read_drives_file(const std::filesystem::path& data_root) {
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  // Returned without clamping or normalising, although a file that cannot be used is still moved
  // aside or rebuilt on the way.
  return read_drives_locked(data_root);
}

bool clamp_drive_list(std::vector<Drive>& drives) {
  bool changed = false;
  if (drives.size() > kMaxDrives) {
    // Drives past the limit are dropped from the end, so the earliest entries in the file stay.
    drives.resize(kMaxDrives);
    changed = true;
  }
  for (Drive& d : drives) {
    // Each clamp stands before || so that it runs whatever the earlier ones returned. The limits
    // match those in validate_new_drive, so a value accepted there is not cut here.
    changed = clamp_required(d.id, 8192) || changed;
    changed = clamp_required(d.name, kDriveNameMaxBytes) || changed;
    changed = clamp_required(d.type, 128) || changed;
    changed = clamp_required(d.status, 128) || changed;
    changed = clamp_optional(d.server_url, 8192) || changed;
    changed = clamp_optional(d.username, 512) || changed;
    changed = clamp_optional(d.mount_point, 2048) || changed;
    changed = clamp_optional(d.local_mount_path, kDriveLocalPathMaxBytes) || changed;
    // An oversized bookmark is dropped whole, because part of one would no longer be the data that
    // was stored. The clamp_optional call that follows can then only remove a blank one.
    if (d.local_bookmark && d.local_bookmark->size() > 4194304) {
      d.local_bookmark.reset();
      changed = true;
    }
    changed = clamp_optional(d.local_bookmark, 4194304) || changed;
    changed = clamp_optional(d.system_mount_path, 262144) || changed;
    changed = clamp_optional(d.webdav_usage, 64) || changed;
  }
  return changed;
}

// A second run over the same drive finds nothing to change, which is why load_locked does not
// rewrite the file each time.
bool normalize_drive(Drive& d) {
  bool changed = false;
  std::string type = ascii_lower(trim_unicode_whitespace(d.type));
  if (type != d.type) {
    d.type = type;
    changed = true;
  }
  // A drive of unknown type stays in the list but is marked as failed: " FTP " becomes "ftp", is
  // not among the known types, and gets the status "error". A status that already says so is left
  // to the step below.
  if (!parse_drive_type(d.type) && !drive_type_iequals(trim_unicode_whitespace(d.status), "error")) {
    d.status = "error";
    changed = true;
  }
  std::string status = normalize_drive_status(d.status).value_or("offline");
  if (status != d.status) {
    d.status = status;
    changed = true;
  }
  // Stays empty for types other than WebDAV, so a usage stored on such a drive is removed.
  std::optional<std::string> usage;
  if (d.type == "webdav") {
    std::optional<std::string> taken = d.webdav_usage;
    if (!taken && d.mount_point) {
      std::string folder = ascii_lower(trim_unicode_whitespace(*d.mount_point));
      // A drive without a stored usage is recognised by the last folder of its mount point.
      // "backup/Kelvo_History" counts, while "my_kelvo_history" does not, as the name must be the
      // whole text or follow a slash.
      if (folder == "kelvo_history" || folder.ends_with("/kelvo_history")) taken = "cloud_history";
    }
    usage = normalize_webdav_usage(taken);
  }
  if (usage != d.webdav_usage) {
    d.webdav_usage = usage;
    changed = true;
  }
  return changed;
}

IoResult<std::vector<Drive>> load_drives(const std::filesystem::path& data_root) {
  // Read on every capture: a registry unchanged since its last parse is not parsed again.
  static StampedFileCache<std::vector<Drive>> parsed;
  auto path = resolve_data_path(data_root, kDrivesFileRel);
  if (!path.ok()) return std::move(path).take_failure();
  // A hit returns a copy of the list without taking the lock.
  if (auto kept = parsed.get(*path)) return std::move(*kept);
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  // Taken under the lock and before the read, so that stamp and list describe the same content.
  // When the load rewrites the file, the list is not cached until a later call reads it unchanged.
  const FileStamp before = parsed.stamp_of(*path);
  IoResult<std::vector<Drive>> drives = load_locked(data_root);
  // Kept only when the load left the file as it found it (nothing clamped or moved aside).
  if (drives.ok() && parsed.stamp_of(*path) == before) parsed.put(*path, before, *drives);
  return drives;
}

IoResult<std::optional<Drive>> find_drive(const std::filesystem::path& data_root, std::string_view id) {
  auto drives = load_drives(data_root);
  if (!drives.ok()) return std::move(drives).take_failure();
  Drive* d = first_with_id(*drives, id);
  // An unknown id is a success with an empty value; an error means that the registry could not be
  // read.
  if (d == nullptr) return std::optional<Drive>();
  return std::optional<Drive>(*d);
}

// --- canonical values -------------------------------------------------------------------

std::optional<std::string> parse_drive_type(std::string_view text) {
  // is_generated_drive_id keeps its own list of the same types. A type added here alone would get
  // ids which that check refuses.
  static constexpr std::array<std::string_view, 5> kTypes = {"s3", "smb", "sftp", "local", "webdav"};
  std::string t = ascii_lower(trim_unicode_whitespace(text));
  for (std::string_view k : kTypes) {
    if (t == k) return std::string(k);
  }
  return std::nullopt;
}

// Gives no value for an unknown word and leaves the choice to the caller: loading falls back to
// "offline", while a status given as an argument is refused.
std::optional<std::string> normalize_drive_status(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kStatuses = {"online", "syncing", "offline", "error"};
  std::string t = ascii_lower(trim_unicode_whitespace(text));
  for (std::string_view k : kStatuses) {
    if (t == k) return std::string(k);
  }
  return std::nullopt;
}

Result<std::string> normalize_status_arg(std::string_view status) {
  auto s = normalize_drive_status(status);
  if (!s) return failure("invalid_input");
  return *s;
}

std::string normalize_webdav_usage(const std::optional<std::string>& usage) {
  if (usage) {
    std::string t = ascii_lower(trim_unicode_whitespace(*usage));
    // Both spellings are accepted in any case, so "CloudHistory" gives "cloud_history". Everything
    // else, including an unknown word, falls through to "protection".
    if (t == "cloud_history" || t == "cloudhistory") return "cloud_history";
  }
  return "protection";
}

bool drive_is_cloud_history(const Drive& d) {
  // Compares without regard to case because some callers pass drives that were clamped but not
  // normalised.
  return drive_type_iequals(d.type, "webdav") && d.webdav_usage && drive_type_iequals(*d.webdav_usage, "cloud_history");
}

IoResult<bool> has_cloud_history_drive(const std::filesystem::path& data_root) {
  // Takes no lock of its own, since the function called here does.
  auto found = find_cloud_history_drive(data_root);
  if (!found.ok()) return std::move(found).take_failure();
  return found->has_value();
}

IoResult<std::optional<Drive>> find_cloud_history_drive(const std::filesystem::path& data_root) {
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_clamped_locked(data_root);
  if (!read.ok()) return std::move(read).take_failure();
  auto it = std::find_if(read->drives.begin(), read->drives.end(), drive_is_cloud_history);
  if (it == read->drives.end()) return std::optional<Drive>();
  return std::optional<Drive>(*it);
}

// --- changes ----------------------------------------------------------------------------

bool local_folder_path_is_acceptable(std::string_view path) {
  // Works on the text alone: the disk is not read, so a folder that does not exist passes.
  if (!path.starts_with('/') || has_control_character(path)) return false;
  // "/", "///", "/." and "/tmp/.." all name the root, which is nobody's drive folder.
  return !std::filesystem::path(path).lexically_normal().relative_path().empty();
}

Result<ValidNewDrive> ValidNewDrive::from_arg(const NewDrive& raw) {
  auto valid = validate_new_drive(raw);
  if (!valid.ok()) return failure(io_error_code(valid.error()));
  return std::move(valid).value();
}

IoResult<ValidNewDrive> validate_new_drive(const NewDrive& nd) {
  auto over = [](const std::optional<std::string>& t, size_t limit) { return t && t->size() > limit; };
  // Lengths are measured before trimming, so a type of 129 spaces is refused as too long and not
  // as blank.
  if (nd.name.size() > kDriveNameMaxBytes || nd.type.size() > 128 || over(nd.server_url, 8192) ||
      over(nd.username, 512) || over(nd.password, 8192) || over(nd.mount_point, 2048) ||
      over(nd.local_mount_path, kDriveLocalPathMaxBytes) || over(nd.local_bookmark, 4194304) ||
      over(nd.webdav_usage, 64)) {
    return drive_failure("invalid_input");
  }
  NewDrive clean;
  clean.name = drive_trimmed(nd.name);
  clean.type = drive_trimmed(nd.type);
  // Tested after trimming, so a name made of blanks is refused. The checks that follow also use
  // the trimmed copy, as that is what gets stored.
  if (clean.name.empty() || clean.type.empty()) return drive_failure("invalid_input");
  clean.server_url = trimmed_or_absent(nd.server_url);
  clean.username = trimmed_or_absent(nd.username);
  // Not trimmed, because blanks at either end may belong to the password.
  clean.password = nd.password;
  clean.mount_point = trimmed_or_absent(nd.mount_point);
  clean.local_mount_path = trimmed_or_absent(nd.local_mount_path);
  clean.local_bookmark = trimmed_or_absent(nd.local_bookmark);
  clean.webdav_usage = trimmed_or_absent(nd.webdav_usage);
  if (clean.server_url && !parse_server_url(*clean.server_url)) return drive_failure("invalid_server_url");
  const auto controlled = [](const std::optional<std::string>& t) { return t && has_control_character(*t); };
  if (has_control_character(clean.name) || has_control_character(clean.type) || controlled(clean.username)) {
    return drive_failure("invalid_input");
  }
  if (controlled(clean.mount_point)) return drive_failure("invalid_path");
  if (clean.local_mount_path && !local_folder_path_is_acceptable(*clean.local_mount_path)) {
    return drive_failure("invalid_local_path");
  }
  ValidNewDrive valid;
  // An unknown type does not fail here: kind_ stays empty, and the functions that store a drive
  // answer "invalid_drive_type".
  valid.kind_ = parse_drive_type(clean.type);
  if (valid.kind_) clean.type = *valid.kind_;
  valid.fields_ = std::move(clean);
  return valid;
}

IoResult<Drive> create_drive_from_new(const std::filesystem::path& data_root, const ValidNewDrive& valid) {
  const auto& type = valid.kind();
  if (!type) return drive_failure("invalid_drive_type");
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  // Read once; next_drive_id counts up from it. Two drives of one type made in millisecond 1000
  // end in 1000 and 1001.
  uint64_t ms = now_ms();
  return insert_locked(
      data_root, [&](const std::vector<Drive>& existing) { return next_drive_id(*type, ms, existing); },
      valid.fields(), *type);
}

IoResult<Drive> insert_drive(const std::filesystem::path& data_root, std::string_view id,
                             const ValidNewDrive& valid) {
  if (!valid.kind()) return drive_failure("invalid_drive_type");
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return insert_locked(
      data_root, [&](const std::vector<Drive>&) { return std::string(id); }, valid.fields(), *valid.kind());
}

IoResult<Drive> upsert_drive_with_id(const std::filesystem::path& data_root, std::string_view id,
                                     const ValidNewDrive& valid) {
  std::string drive_id = drive_trimmed(id);
  // The id comes from outside and later names files and credential accounts.
  if (drive_id.empty() || drive_id.size() > 8192 || !is_generated_drive_id(drive_id)) {
    return drive_failure("invalid_drive_id");
  }
  const auto& type = valid.kind();
  if (!type) return drive_failure("invalid_drive_type");
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  // One lock covers the lookup and the patch or insert, so the drive cannot appear or vanish in
  // between. A failed load goes on to the insert, which accepts a missing file and returns other
  // errors itself.
  auto loaded = load_locked(data_root);
  if (loaded.ok() && first_with_id(*loaded, drive_id) != nullptr) {
    return patch_locked(data_root, drive_id, valid);
  }
  return insert_locked(
      data_root, [&](const std::vector<Drive>&) { return drive_id; }, valid.fields(), *type);
}

IoResult<Drive> apply_drive_patch(const std::filesystem::path& data_root, std::string_view id,
                                  const ValidNewDrive& patch) {
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return patch_locked(data_root, id, patch);
}

IoResult<Drive> set_drive_status(const std::filesystem::path& data_root, std::string_view id,
                                 std::string_view status) {
  // Checked before the lock, so a bad status costs no file access.
  auto canonical = normalize_drive_status(status);
  if (!canonical) return drive_failure("invalid_input");
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return change_drive_locked(data_root, id, [&](Drive& d) { d.status = *canonical; });
}

IoResult<Drive> set_drive_mounted(const std::filesystem::path& data_root, std::string_view id,
                                  bool mounted, const std::optional<std::string>& system_mount_path) {
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return change_drive_locked(data_root, id, [&](Drive& d) {
    d.mounted = mounted;
    // A given path is stored in either case. Without one, unmounting clears the stored path and
    // mounting keeps it.
    if (system_mount_path) d.system_mount_path = system_mount_path;
    else if (!mounted) d.system_mount_path.reset();
  });
}

IoResult<Drive> set_drive_delta_override_record(const std::filesystem::path& data_root,
                                                std::string_view id,
                                                const std::optional<DeltaDriveOverride>& override_) {
  // Normalised on a copy before the lock is taken. An absent override is stored as absent and so
  // clears the one the drive had.
  std::optional<DeltaDriveOverride> normal = override_;
  if (normal) normalize_delta_override(*normal);
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  return change_drive_locked(data_root, id, [&](Drive& d) { d.delta_override = normal; });
}

IoStatus remove_drive_record(const std::filesystem::path& data_root, std::string_view id) {
  auto lock = lock_drives(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  auto read = read_clamped_locked(data_root);
  if (!read.ok()) return std::move(read).take_failure();
  // When nothing was removed, the function returns before the write and the file stays as it was.
  if (drive_list_remove_id(read->drives, id) == 0) return drive_failure("drive_not_found", IoErrorKind::not_found);
  return write_locked(data_root, *read);
}

size_t drive_list_remove_id(std::vector<Drive>& drives, std::string_view id) {
  // Removes every entry with the id, unlike the edits above, which change the first one, and
  // returns how many went.
  return std::erase_if(drives, [&](const Drive& d) { return d.id == id; });
}

}  // namespace kelvo
