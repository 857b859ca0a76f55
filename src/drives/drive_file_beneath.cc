/*
 * Opens files of a drive by descriptor, starting from the drive folder and going down from there.
 * open_drive_file joins the two halves, root then containing folder, and can make missing folders
 * for a caller about to write. find_drive_file_beneath is the reading side: it works out the
 * folder from the registry or a volume scan and turns each failure into an empty result.
 */
#include "drives/drive_file_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/relative_path.h"
#include "base/text.h"
#include "drives/drive_folder.h"
#include "drives/drive_registry.h"
#include "drives/portable_workspaces.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

IoError refused() { return IoError::with_message(IoErrorKind::invalid_input, std::string(kBeneathRefused)); }

// The folder part of `relative` ("" for a name at the top).
std::string folder_part(std::string_view relative) {
  // "a/b/c.txt" gives "a/b", and "c.txt" gives an empty string.
  const size_t slash = relative.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

// Opens (making when missing) each folder of `folders` beneath the one before.
IoResult<UniqueFd> make_folders_beneath(int root_fd, std::string_view folders) {
  // Works on a duplicate because the descriptor is replaced at each level, and the caller's
  // root_fd must stay open.
  UniqueFd at(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!at.valid()) return failure(IoError::from_errno(errno));
  size_t start = 0;
  while (start <= folders.size()) {
    size_t end = folders.find('/', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string name(folders.substr(start, end - start));
    start = end + 1;
    // Empty pieces are skipped, so "a//b" makes the same folders as "a/b" and an empty string
    // makes none.
    if (name.empty() || name == ".") continue;
    auto next = open_beneath(at.get(), name, O_RDONLY | O_DIRECTORY);
    if (!next.ok() && next.error().kind == IoErrorKind::not_found) {
      // EEXIST is accepted because something else may have made the name since the failed open.
      // The open that follows decides whether it is a usable folder.
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return failure(IoError::from_errno(errno));
      next = open_beneath(at.get(), name, O_RDONLY | O_DIRECTORY);
    }
    if (!next.ok()) return std::move(next).take_failure();
    at = std::move(next).value();
  }
  return at;
}

}  // namespace

IoResult<UniqueFd> open_drive_root(const fs::path& data_root, std::optional<std::string_view> drive_id,
                                   const fs::path& folder) {
  if (drive_id) return open_drive_folder(data_root, *drive_id, folder);
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR) return failure(refused());
    return failure(IoError::from_errno(errno));
  }
  return fd;
}

IoResult<BeneathEntry> open_file_folder_beneath(int root_fd, std::string_view relative, bool make_folders) {
  auto entry = open_parent_beneath(root_fd, relative);
  // Folders are made only after a not_found; other errors go back to the caller with nothing
  // created.
  if (entry.ok() || !make_folders || entry.error().kind != IoErrorKind::not_found) return entry;
  auto made = make_folders_beneath(root_fd, folder_part(relative));
  if (!made.ok()) return std::move(made).take_failure();
  // Starts again from the root, since the caller needs a BeneathEntry with the file's name; the
  // descriptor in made only shows that the folders are there.
  return open_parent_beneath(root_fd, relative);
}

IoResult<DriveFileBeneath> open_drive_file(const fs::path& data_root, std::optional<std::string_view> drive_id,
                                           const fs::path& folder, std::string_view relative, bool make_folders) {
  auto root = open_drive_root(data_root, drive_id, folder);
  if (!root.ok()) return std::move(root).take_failure();
  auto entry = open_file_folder_beneath(root->get(), relative, make_folders);
  if (!entry.ok()) return std::move(entry).take_failure();
  return DriveFileBeneath{std::move(root).value(), std::move(entry).value()};
}

// The path holds just the descriptor number, so once the file is closed it could name another file
// that was given the same number.
std::filesystem::path FoundDriveFile::read_path() const {
  return fs::path("/proc/self/fd/" + std::to_string(file.get()));
}

std::optional<FoundDriveFile> find_drive_file_beneath(const fs::path& data_root, const VolumeProbe& probe,
                                                      std::string_view drive_id, std::string_view relative) {
  const std::string_view rel = trim_unicode_whitespace(relative);
  if (rel.empty() || !relative_path_is_safe(rel)) return std::nullopt;
  auto drives = load_drives(data_root);
  if (!drives.ok()) return std::nullopt;
  std::optional<fs::path> folder;
  // Records where the folder came from: only a path from the drive's own record is opened with the
  // id, and so checked against the folder kept for it.
  bool own = false;
  for (const auto& d : *drives) {
    if (d.id != drive_id) continue;
    if (d.local_mount_path && !is_blank(*d.local_mount_path)) {
      folder = fs::path(std::string(trim_unicode_whitespace(*d.local_mount_path)));
      own = true;
    }
    break;
  }
  // Reached both for an unregistered id and for a drive whose record has no usable path.
  if (!folder) folder = portable_workspace_find(probe, drive_id);
  if (!folder) return std::nullopt;
  auto root = open_drive_root(data_root, own ? std::optional<std::string_view>(drive_id) : std::nullopt, *folder);
  if (!root.ok()) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, which the type
  // test below then turns away.
  auto file = open_beneath(root->get(), rel, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return std::nullopt;
  struct stat st {};
  // Tests the descriptor rather than the path, so the file judged is the very one handed back.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FoundDriveFile{*folder / fs::path(std::string(rel)), std::move(file).value()};
}

}  // namespace kelvo
