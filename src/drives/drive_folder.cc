/*
 * Ties a drive to one folder on disk by comparing the device and inode of an opened descriptor
 * with a stored record. Opening, remembering and forgetting each hold one lock across the whole
 * read, change and rewrite of the record file, so that two writers cannot lose each other's
 * entries. The folder is opened before that lock is taken, and its identity is read from the
 * descriptor, so the folder that was checked is the very one handed back.
 */
#include "drives/drive_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "base/beneath_open.h"
#include "base/file_lock.h"
#include "base/move_aside.h"
#include "base/record_kit/record_io.h"
#include "core/data_locks.h"
#include "core/json_file.h"

namespace kelvo {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDriveFoldersMaxBytes = 4 * 1048576;

std::mutex g_drive_folder_ids_mutex;

IoResult<ProcessFileLock> lock_drive_folders(const fs::path& data_root) {
  return ProcessFileLock::acquire(g_drive_folder_ids_mutex, data_lock_file(data_root, "drive_folders.json"));
}

// The kept folders; an unreadable file is moved aside and counts as empty.
DriveFolderIdentities read_drive_folder_ids(const fs::path& data_root) {
  auto bytes = read_file_capped(data_root, kDriveFoldersRel, kDriveFoldersMaxBytes);
  if (!bytes.ok()) {
    // A missing file is the normal first state and nothing is moved. After any other read error
    // the file is set aside, so the next write starts a new list.
    if (bytes.error().kind != IoErrorKind::not_found) {
      (void)move_aside(data_root / kDriveFoldersRel, bytes.error().message == "file_too_large" ? "oversized" : "corrupt");
    }
    return {};
  }
  auto parsed = kit::read_json_text<DriveFolderIdentities>(*bytes);
  if (!parsed.ok()) {
    (void)move_aside(data_root / kDriveFoldersRel, "corrupt");
    std::fprintf(stderr, "[drives] drive_folders.json could not be read; moved aside\n");
    return {};
  }
  return std::move(parsed).value();
}

IoError drive_folder_refused() { return IoError::with_message(IoErrorKind::invalid_input, std::string(kBeneathRefused)); }

IoResult<UniqueFd> open_given_folder(const fs::path& folder) {
  // O_DIRECTORY makes the open fail with ENOTDIR when the path, or a part in its middle, is not a
  // folder; that case is reported as a refusal below.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOTDIR) return failure(drive_folder_refused());
    return failure(IoError::from_errno(errno));
  }
  return fd;
}

// Erasing before appending leaves one entry per drive and puts the newest at the back, so the size
// limit drops the entries that were renewed longest ago.
void keep(DriveFolderIdentities& file, std::string_view drive_id, const std::string& path, const struct stat& st) {
  std::erase_if(file.folders, [&](const DriveFolderIdentity& f) { return f.drive_id == drive_id; });
  file.folders.push_back({std::string(drive_id), path, static_cast<uint64_t>(st.st_dev),
                          static_cast<uint64_t>(st.st_ino)});
  if (file.folders.size() > kMaxDriveFolders) {
    // With 4097 entries, end minus 4096 points at the second one, so just the first is erased.
    file.folders.erase(file.folders.begin(), file.folders.end() - static_cast<std::ptrdiff_t>(kMaxDriveFolders));
  }
}

}  // namespace

IoResult<UniqueFd> open_drive_folder(const fs::path& data_root, std::string_view drive_id, const fs::path& folder) {
  auto fd = open_given_folder(folder);
  if (!fd.ok()) return fd;
  struct stat st{};
  // Asking the descriptor and not the path means that a folder swapped in after the open cannot
  // change the answer.
  if (::fstat(fd->get(), &st) != 0) return failure(IoError::from_errno(errno));
  auto lock = lock_drive_folders(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  DriveFolderIdentities file = read_drive_folder_ids(data_root);
  const std::string path = folder.string();
  for (const auto& kept : file.folders) {
    // An entry for this drive under another path is no mismatch: the loop passes it by, and keep()
    // below replaces it with the new path.
    if (kept.drive_id != drive_id || kept.path != path) continue;
    if (kept.device != static_cast<uint64_t>(st.st_dev) || kept.inode != static_cast<uint64_t>(st.st_ino)) {
      return failure(drive_folder_refused());
    }
    return fd;
  }
  keep(file, drive_id, path, st);
  auto written = write_json_atomic(data_root, kDriveFoldersRel, file);
  // A failed write fails the open too, so no descriptor is returned for a folder whose identity
  // was not stored.
  if (!written.ok()) return std::move(written).take_failure();
  return fd;
}

IoStatus remember_drive_folder(const fs::path& data_root, std::string_view drive_id, const fs::path& folder) {
  auto fd = open_given_folder(folder);
  if (!fd.ok()) return std::move(fd).take_failure();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return failure(IoError::from_errno(errno));
  auto lock = lock_drive_folders(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  DriveFolderIdentities file = read_drive_folder_ids(data_root);
  keep(file, drive_id, folder.string(), st);
  return write_json_atomic(data_root, kDriveFoldersRel, file);
}

std::vector<DriveFolderIdentity> kept_drive_folders(const fs::path& data_root) {
  auto bytes = read_file_capped(data_root, kDriveFoldersRel, kDriveFoldersMaxBytes);
  if (!bytes.ok()) return {};
  auto parsed = kit::read_json_text<DriveFolderIdentities>(*bytes);
  if (!parsed.ok()) return {};
  return std::move(parsed->folders);
}

IoStatus forget_drive_folder(const fs::path& data_root, std::string_view drive_id) {
  auto lock = lock_drive_folders(data_root);
  if (!lock.ok()) return std::move(lock).take_failure();
  DriveFolderIdentities file = read_drive_folder_ids(data_root);
  const size_t before = file.folders.size();
  std::erase_if(file.folders, [&](const DriveFolderIdentity& f) { return f.drive_id == drive_id; });
  // Forgetting a drive that has no entry succeeds without rewriting the file.
  if (file.folders.size() == before) return {};
  return write_json_atomic(data_root, kDriveFoldersRel, file);
}

}  // namespace kelvo
