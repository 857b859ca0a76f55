/*
 * Collects what a group of writes has touched, so that one later sync can cover them together.
 * write_durability() notes the folder and tells the writer which durability to use; sync() takes
 * the notes and flushes them. The mutex guards the active flag and the notes, and is not held
 * during the slow system calls.
 */
#include "core/group_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kelvo {

void GroupCommit::set_active(bool active) {
  std::lock_guard<std::mutex> hold(mutex_);
  active_ = active;
}

bool GroupCommit::active() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return active_;
}

void GroupCommit::note_written(const std::filesystem::path& folder) {
  // In this mode every distinct folder is kept, because each one gets its own fsync.
  if (defers_ == Defers::names_only) {
    std::lock_guard<std::mutex> hold(mutex_);
    noted_folders_.insert(folder.empty() ? std::filesystem::path(".") : folder);
    return;
  }
  struct stat st {};
  const char* name = folder.empty() ? "." : folder.c_str();
  if (::stat(name, &st) != 0) st.st_dev = 0;  // synced by its path's nearest folder below
  std::lock_guard<std::mutex> hold(mutex_);
  // The first folder noted for a device stands for it: ten folders on one file system leave one
  // entry, since syncfs flushes the whole file system.
  noted_.try_emplace(st.st_dev, folder.empty() ? std::filesystem::path(".") : folder);
}

bool GroupCommit::pending() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return !noted_.empty() || !noted_folders_.empty();
}

namespace {

// Syncs each folder; the first error. A folder gone since (its file moved on) is
// no error, and a file system that cannot sync a folder says so with EINVAL.
IoStatus sync_folders(const std::set<std::filesystem::path>& folders) {
  IoStatus result;
  for (const std::filesystem::path& folder : folders) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // Later errors do not replace the first, and the loop goes on so the remaining folders are
      // still synced.
      if (errno != ENOENT && result.ok()) result = failure(IoError::from_errno(errno));
      continue;
    }
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP && result.ok())
      result = failure(IoError::from_errno(errno));
    ::close(fd);
  }
  return result;
}

}  // namespace

GroupCommit::Noted GroupCommit::take_noted() {
  Noted noted;
  std::lock_guard<std::mutex> hold(mutex_);
  // Swapping with empty containers takes the notes and clears them in one step under the lock; a
  // folder noted afterwards belongs to the next sync.
  noted.file_systems.swap(noted_);
  noted.folders.swap(noted_folders_);
  return noted;
}

IoStatus GroupCommit::sync() { return sync_noted(take_noted()); }

IoStatus GroupCommit::sync_noted(const Noted& taken) {
  IoStatus result = sync_folders(taken.folders);
  for (const auto& [device, folder] : taken.file_systems) {
    // A folder that could not be looked at when noted: the nearest existing one above.
    std::filesystem::path at = folder;
    int fd = -1;
    // Climbs one level per failed open: with /a/b/c gone it tries /a/b, then /a. It stops at the
    // root or when a relative path has no parent left.
    while ((fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 && at.has_parent_path() &&
           at.parent_path() != at)
      at = at.parent_path();
    if (fd < 0) {
      if (result.ok()) result = failure(IoError::from_errno(errno));
      continue;
    }
    if (::syncfs(fd) != 0 && result.ok()) result = failure(IoError::from_errno(errno));
    ::close(fd);
    (void)device;
  }
  return result;
}

Durability write_durability(const AppState& state, const std::filesystem::path& folder) {
  GroupCommit* group = state.services ? state.services->find<GroupCommit>() : nullptr;
  // Without an active group nothing is noted, and the writer must make its file durable itself.
  if (group == nullptr || !group->active()) return Durability::now;
  group->note_written(folder);
  return group->defers() == GroupCommit::Defers::names_only ? Durability::name_by_group_sync
                                                            : Durability::by_group_sync;
}

}  // namespace kelvo
