/*
 * Finds the live folder of a file, prepares the path a version is opened from, and fills it.
 * find_live_folder feeds open_live_file, whose held folder claim_live_sibling then uses; when
 * there is no folder, prepare_temp_copy_target supplies a path instead. Both writers,
 * write_version_over and copy_file_over, fill a StagingFile in the target's own folder and rename
 * it over the target, so a failure before the rename leaves the target as it was.
 * open_version_copy_write decides whether the live file may take the place of a version that could
 * not be written.
 */
#include "history_commands/open/opened_copy_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "history/documents/drive_folder_temp_names.h"
#include "history/documents/file_key.h"
#include "history/hooks/cloud_version_download.h"
#include "history/location/stable_file_ids.h"
#include "history/opened_copies/opened_copy_cleanup.h"
#include "history/opened_copies/opened_copy_names.h"
#include "history_commands/history_command_support.h"
#include "history_commands/restore/restore_commands.h"
#include "history_commands/restore/version_content_write.h"
#include "os/folders/private_temp_dir.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return io_error_code(IoError::from_errno(err)); }

// A staging file beside a target, removed unless it was renamed into place.
class StagingFile {
 public:
  // The staging file sits in the target's folder because rename can't cross file systems. A bare
  // name such as "a.txt" has no parent, so "." is used.
  static Result<StagingFile> create_beside(const fs::path& target) {
    // Shared by the whole process: together with the process id it gives concurrent opens
    // different names.
    static std::atomic<uint64_t> counter{0};
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path path = folder / history::open_staging_name(::getpid(), counter.fetch_add(1));
      // O_EXCL fails if the name exists, even as a link, so a file left by someone else is never
      // reused or truncated.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) return StagingFile(path, fd);
      // Only a taken name is worth another try; a missing folder or a full disk would fail the
      // same way again.
      if (errno != EEXIST) return failure(errno_text(errno));
    }
    return failure(errno_text(EEXIST));
  }
  // The source is emptied so that its destructor neither closes the descriptor nor deletes the
  // file now owned here.
  StagingFile(StagingFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the file and renames it over `target`.
  Status move_over(const fs::path& target) {
    if (fd_ >= 0) ::close(fd_);
    // Marked closed before the rename, so the destructor can't close the same number twice.
    fd_ = -1;
    // On failure path_ is kept, and the destructor deletes the staging file.
    if (::rename(path_.c_str(), target.c_str()) != 0) return failure(errno_text(errno));
    // An empty path means there is nothing left to delete; without this the destructor would go on
    // to unlink a name that is no longer ours.
    path_.clear();
    return {};
  }

 private:
  StagingFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
};

Status make_parent(const fs::path& target) {
  if (target.parent_path().empty()) return {};
  if (IoStatus made = create_dir_all(target.parent_path()); !made.ok()) return failure(io_error_code(made.error()));
  return {};
}

// The local mount path comes first and the system one is used only when no local path is set. A
// path that is blank after trimming counts as no folder.
std::optional<std::string> drive_folder_of(const Drive& drive) {
  const std::optional<std::string>& path = drive.local_mount_path ? drive.local_mount_path : drive.system_mount_path;
  if (!path) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(*path));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Compares text only, without touching the disk: "/a/./b" equals "/a/b", but two links to one file
// count as different.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

}  // namespace

// Tries the registered drive's own folder first and searches with resolve_drive_root only when
// that gives nothing. An empty result means there is no live folder.
LiveFolder find_live_folder(const AppState& state, const std::vector<Drive>& drives, std::string_view drive_id,
                            std::string_view file_name) {
  const std::string_view id = trim_unicode_whitespace(drive_id);
  for (const Drive& drive : drives) {
    if (drive.id != id) continue;
    if (auto folder = drive_folder_of(drive)) {
      std::optional<std::string> own;
      // Set only for a local mount path; a folder that comes from the system mount path carries no
      // own id.
      if (drive.local_mount_path) own = drive.id;
      return {fs::path(*folder), false, std::move(own)};
    }
    // The drive is registered but has no usable folder, so the search below still gets its chance.
    break;
  }
  // Decides the flag returned at the end: true when a folder was found for an id that is not in
  // the list of drives.
  bool registered = false;
  for (const Drive& drive : drives) registered = registered || drive.id == id;
  if (id == archive::kCloudHistoryDriveId) return {};
  auto found = resolve_drive_root(state, drives, id, file_name);
  if (!found) return {};
  return {*found, !registered};
}

// Yields two ways to the same file: the plain joined path to show, and an entry beneath the opened
// folder to work on. The join is checked first, so a name that does not fit under the folder fails
// before anything is opened.
Result<LiveFileBeneath> open_live_file(const AppState& state, const LiveFolder& live, std::string_view file_name) {
  if (!live.folder) return failure("invalid_path");
  const std::string disk_name = history::file_key_disk_name(file_name);
  auto joined = join_relative_checked(*live.folder, disk_name);
  if (!joined.ok()) return failure("invalid_path:" + joined.error());
  const std::optional<std::string_view> own =
      live.own_drive_id ? std::optional<std::string_view>(*live.own_drive_id) : std::nullopt;
  auto opened = open_drive_file(state.root, own, *live.folder, disk_name, true);
  if (!opened.ok()) return failure(io_error_code(opened.error()));
  return LiveFileBeneath{std::move(joined).value(), std::move(opened).value()};
}

Result<ClaimedSibling> claim_live_sibling(const LiveFileBeneath& live, std::string_view file_name, uint64_t now_ms) {
  auto sibling = history::create_kelvo_new_sibling(live.file.entry.sibling(""), file_name, now_ms);
  if (!sibling.ok()) return std::move(sibling).take_failure();
  // Only the name is taken from the created file and joined to both forms of the folder. For
  // "/docs/report.txt" and the name "report_kelvo_new.txt", the path shown is
  // "/docs/report_kelvo_new.txt".
  const std::string name = sibling->filename().string();
  return ClaimedSibling{live.path.parent_path() / name, live.file.entry.sibling(name)};
}

Result<fs::path> prepare_temp_copy_target(const AppState& state, std::optional<std::string> stable_file_id,
                                          std::string_view drive_id, std::string_view file_name,
                                          std::string_view version_id) {
  // Falls back to the id remembered for this file, because the id goes into the label that names
  // the copy.
  if (!stable_file_id) stable_file_id = history::stable_file_id_get(state.root, drive_id, file_name);
  auto folder = desktop::ensure_private_temp_dir();
  if (!folder.ok()) return std::move(folder).take_failure();
  const fs::path target = history::temp_copy_path(
      *folder, file_name, history::temp_copy_label(stable_file_id, drive_id, file_name, version_id));
  (void)history::open_version_copy_cleanup_for_open(state, {target.string()});
  return target;
}

// Tells only whether a download service is installed, not whether the cloud can be reached at the
// moment.
bool cloud_history_configured(const AppState& state) {
  return state.services->find<history::CloudVersionDownloads>() != nullptr;
}

Result<uint64_t> write_version_over(const AppState& state, const archive::VersionSource& source,
                                    const fs::path& target) {
  if (Status made = make_parent(target); !made.ok()) return std::move(made).take_failure();
  auto staging = StagingFile::create_beside(target);
  if (!staging.ok()) return std::move(staging).take_failure();
  // A failure here returns before the rename, and leaving the function deletes the staging file.
  auto written = write_version_content(state, source, staging->path(), true);
  if (!written.ok()) return std::move(written).take_failure();
  if (Status moved = staging->move_over(target); !moved.ok()) return std::move(moved).take_failure();
  return *written;
}

Status copy_file_over(const fs::path& source, const fs::path& target) {
  if (Status made = make_parent(target); !made.ok()) return made;
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return failure(errno_text(errno));
  struct stat st {};
  // Asks the open descriptor rather than the path, so the test applies to the very file that is
  // read below.
  if (::fstat(in.get(), &st) != 0) return failure(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return failure("not_a_regular_file");
  auto staging = StagingFile::create_beside(target);
  if (!staging.ok()) return std::move(staging).take_failure();
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno_text(errno));
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(staging->fd(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failure(errno_text(errno));
      done += w;
    }
  }
  // Reached only after the source was read to its end, so a partial copy never replaces the
  // target.
  return staging->move_over(target);
}

// False means the live file may not stand in and the caller keeps its original error; a failure
// means the copy was tried and went wrong.
Result<bool> open_version_copy_write(const fs::path& live, const fs::path& target,
                                     std::optional<uint64_t> expected_size, std::string_view materialize_error,
                                     bool forced_without_cloud) {
  if (same_path(live, target)) return false;
  struct stat st {};
  // An empty live file is refused even when forced.
  if (::lstat(live.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  if (!forced_without_cloud) {
    if (!history::is_cloud_unavailable_error(materialize_error)) return false;
    // With 1200 bytes expected, a live file of 1200 is copied and one of 1300 is not; an unknown
    // size is refused too.
    if (!expected_size || *expected_size != static_cast<uint64_t>(st.st_size)) return false;
  }
  if (Status copied = copy_file_over(live, target); !copied.ok()) return std::move(copied).take_failure();
  return true;
}

}  // namespace kelvo::history_commands
