/*
 * Deletes temporary files that writers no longer running left in drive folders. The start-up entry
 * collects the folders from the drive registry and the portable workspaces, then walks them one
 * after another with a test for running writers. A walk goes down through open descriptors, checks
 * the names and writers of regular files and gathers the removed paths, which the entry logs and
 * counts. Failures along the way pass over the item concerned instead of ending the clean-up.
 */
#include "history_commands/maintenance/leftover_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"
#include "core/diagnostic_log.h"
#include "drives/drive_registry.h"
#include "drives/portable_workspaces.h"
#include "history/documents/drive_folder_temp_names.h"
#include "os/process/program_processes.h"

namespace kelvo::history_commands {

namespace fs = std::filesystem;

namespace {

// closedir also closes the descriptor beneath the stream, which is why the walk releases its own
// hold on it.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The walk of one folder, open as `dir_fd` (taken over), at `depth`.
class LeftoverWalk {
 public:
  explicit LeftoverWalk(const WriterRunning& running) : running_(running) {}

  void walk(UniqueFd dir_fd, const fs::path& shown, uint32_t depth) {
    // Passed with get, not release: if the stream cannot be made, dir_fd still owns the descriptor
    // and closes it.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd.get()));
    if (!dir) return;
    const int fd = dir_fd.release();  // the stream owns it now
    // Subfolders are entered after the listing ends, so a folder's own files come before deeper
    // ones in the result. Each level stays open during the descent, at most 65 folders at once
    // (depths 0 to 64).
    std::vector<std::string> folders;
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      // Some file systems do not report the type in the listing.
      if (type == DT_UNKNOWN) type = type_at(fd, entry->d_name);
      if (type == DT_DIR) {
        // A folder found at depth 63 is still read as depth 64; those found at depth 64 are
        // dropped.
        if (depth < kLeftoverWalkDepth) folders.emplace_back(name);
      } else if (type == DT_REG) {
        consider(fd, name, shown);
      }
    }
    for (const std::string& name : folders) {
      // Opened relative to the parent's descriptor and without following links, so an entry
      // replaced by a link since the listing is refused.
      UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) walk(std::move(sub), shown / name, depth + 1);
    }
  }

  std::vector<fs::path> take_removed() { return std::move(removed_); }

 private:
  // Links, other types and failed lookups all give DT_UNKNOWN, which the walk ignores.
  static unsigned char type_at(int fd, const char* name) {
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  // Removes the entry `name` of the folder `fd` when it is a leftover (see the header).
  void consider(int fd, std::string_view name, const fs::path& shown) {
    auto temp = history::parse_drive_folder_temp_name(name);
    if (!temp) return;
    // One running writer is enough to keep the file: with pids 10 and 20 in the name and only 20
    // running, it stays.
    if (std::any_of(temp->writer_pids.begin(), temp->writer_pids.end(), running_)) return;
    const std::string own(name);
    struct stat st {};
    // Looked at again just before removal, because the entry may have changed since it was listed.
    if (::fstatat(fd, own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (::unlinkat(fd, own.c_str(), 0) != 0) return;
    removed_.push_back(shown / own);
  }

  // Held by reference, so the function passed in must outlive the walk.
  const WriterRunning& running_;
  std::vector<fs::path> removed_;
};

void add_folder(std::vector<fs::path>& folders, const std::optional<std::string>& text) {
  if (!text) return;
  const fs::path path{std::string(trim_unicode_whitespace(*text))};
  // A relative path would depend on the process's working directory.
  if (path.empty() || !path.is_absolute()) return;
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();  // "/a/b/" as "/a/b"
  // Compared in normal form, so "/a/b/" and "/a/./b" give one entry. Nested folders such as "/a"
  // and "/a/b" both stay.
  if (std::find(folders.begin(), folders.end(), normal) == folders.end()) folders.push_back(normal);
}

}  // namespace

std::vector<fs::path> remove_leftover_temporaries_in(const fs::path& folder, const WriterRunning& running) {
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return {};
  LeftoverWalk walk(running);
  walk.walk(std::move(root), folder, 0);
  return walk.take_removed();
}

std::vector<fs::path> leftover_temporary_folders(const AppState& state) {
  std::vector<fs::path> folders;
  auto drives = load_drives(state.root);
  if (!drives.ok()) return folders;
  for (const Drive& drive : *drives) {
    add_folder(folders, drive.local_mount_path);
    add_folder(folders, drive.system_mount_path);
    // Without a volumes service only the workspace folder is left out; the two mount paths still
    // count.
    if (state.services && state.services->volumes)
      add_folder(folders, portable_workspace_root_for(*state.services->volumes, drive.id));
  }
  return folders;
}

size_t remove_leftover_drive_temporaries(const AppState& state) {
  const WriterRunning running = [](int pid) { return pid_is_running_program(pid); };
  size_t removed = 0;
  for (const fs::path& folder : leftover_temporary_folders(state)) {
    for (const fs::path& path : remove_leftover_temporaries_in(folder, running)) {
      diagnostic_log(state, "[startup_cleanup] removed leftover temporary path=" + path.string());
      ++removed;
    }
  }
  return removed;
}

}  // namespace kelvo::history_commands
