#include "watch/folder_change_marks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace kelvo::watch {

namespace {

// What changes a folder's own files: entries created, deleted, moved in or out,
// written, closed after writing, or their attributes or times changed; and the
// folder itself deleted or moved.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_EXCL_UNLINK | IN_ONLYDIR;

// Room for many events per read; one event is at most sizeof(inotify_event) + NAME_MAX + 1.
constexpr size_t kEventBufferBytes = 64 * 1024;

// The walk's entry rule: names it passes over (and that therefore need no watch).
bool walk_skips_name(std::string_view name) {
  return (!name.empty() && name.front() == '.') || name == "node_modules";
}

// File systems whose changes made by other machines (or by a user-space server)
// do not reach inotify.
bool file_system_hides_changes(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE (sshfs, gvfs, cloud clients)
    case 0x01021997UL:  // 9p
    case 0x5346414FUL:  // AFS
    case 0x00C36400UL:  // Ceph
    case 0x73757245UL:  // Coda
    case 0x564CUL:      // NCP
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
    case 0x0BD00BD0UL:  // Lustre
      return true;
    default:
      return false;
  }
}

std::string child_relative(std::string_view parent, std::string_view name) {
  std::string relative;
  relative.reserve(parent.size() + 1 + name.size());
  relative.append(parent);
  if (!parent.empty()) relative.push_back('/');
  relative.append(name);
  return relative;
}

}  // namespace

std::string_view walk_everything_reason_text(WalkEverythingReason reason) {
  switch (reason) {
    case WalkEverythingReason::none: return "none";
    case WalkEverythingReason::first_use: return "first_use";
    case WalkEverythingReason::queue_overflow: return "queue_overflow";
    case WalkEverythingReason::watch_limit: return "watch_limit";
    case WalkEverythingReason::watch_failed: return "watch_failed";
    case WalkEverythingReason::unreadable_folder: return "unreadable_folder";
    case WalkEverythingReason::root_replaced: return "root_replaced";
    case WalkEverythingReason::remote_file_system: return "remote_file_system";
    case WalkEverythingReason::periodic: return "periodic";
    case WalkEverythingReason::asked: return "asked";
    case WalkEverythingReason::read_failed: return "read_failed";
  }
  return "none";
}

FolderChangeMarks::FolderChangeMarks(std::filesystem::path root, FolderChangeMarksOptions options)
    : root_(std::move(root)), options_(options) {}

FolderChangeMarks::~FolderChangeMarks() { disarm(); }

FolderChanges FolderChangeMarks::take_changes() {
  switch (state_) {
    case State::unarmed: {
      WalkEverythingReason failed = arm();
      return walk_all(failed != WalkEverythingReason::none ? failed : pending_reason_);
    }
    case State::untrusted: {
      WalkEverythingReason why = untrusted_reason_;
      if (++asks_since_failed_arm_ >= std::max<uint32_t>(options_.rearm_every, 1)) {
        if (arm() == WalkEverythingReason::none) why = WalkEverythingReason::first_use;
      }
      return walk_all(why);
    }
    case State::trusted:
      break;
  }
  WalkEverythingReason lost = std::exchange(lost_since_ask_, WalkEverythingReason::none);
  if (lost == WalkEverythingReason::none) lost = drain_events();
  if (lost == WalkEverythingReason::none && !root_still_same()) lost = WalkEverythingReason::root_replaced;
  if (lost != WalkEverythingReason::none) {
    // Events were lost or the tree is another one: set the watches up afresh before
    // the full walk.
    arm();
    return walk_all(lost);
  }
  if (walk_all_next_) return walk_all(WalkEverythingReason::asked);
  if (options_.full_walk_every != 0 && ++asks_since_full_walk_ >= options_.full_walk_every) {
    return walk_all(WalkEverythingReason::periodic);
  }
  collect_marks();
  FolderChanges answer;
  answer.folders = marks_;
  return answer;
}

void FolderChangeMarks::mark_folder_again(std::string_view relative_folder) {
  if (state_ != State::trusted) return;  // the next ask walks everything anyway
  auto found = wd_by_relative_.find(relative_folder);
  if (found == wd_by_relative_.end()) {
    walk_all_next_ = true;
    return;
  }
  mark(found->second, false);
}

void FolderChangeMarks::look_for_written_files(const WrittenFile& written) {
  if (state_ != State::trusted || lost_since_ask_ != WalkEverythingReason::none) return;
  lost_since_ask_ = drain_events(&written);
}

void FolderChangeMarks::distrust() {
  disarm();
  state_ = State::unarmed;
  pending_reason_ = WalkEverythingReason::asked;
}

// The full walk covers every mark taken so far.
FolderChanges FolderChangeMarks::walk_all(WalkEverythingReason reason) {
  for (int wd : pending_) {
    auto found = folders_.find(wd);
    if (found != folders_.end()) found->second.marked = found->second.whole_subtree = false;
  }
  pending_.clear();
  marks_.clear();
  walk_all_next_ = false;
  lost_since_ask_ = WalkEverythingReason::none;
  asks_since_full_walk_ = 0;
  FolderChanges answer;
  answer.walk_everything = reason;
  return answer;
}

WalkEverythingReason FolderChangeMarks::arm() {
  disarm();
  WalkEverythingReason failed = WalkEverythingReason::none;
  struct statfs fs{};
  struct stat root_stat{};
  if (::statfs(root_.c_str(), &fs) != 0 || ::stat(root_.c_str(), &root_stat) != 0 ||
      !S_ISDIR(root_stat.st_mode)) {
    failed = WalkEverythingReason::root_replaced;
  } else if (file_system_hides_changes(fs.f_type)) {
    failed = WalkEverythingReason::remote_file_system;
  } else {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      failed = errno == EMFILE ? WalkEverythingReason::watch_limit : WalkEverythingReason::watch_failed;
    } else {
      root_dev_ = root_stat.st_dev;
      root_ino_ = root_stat.st_ino;
      failed = watch_tree(std::string(), 0, -1);
    }
  }
  if (failed == WalkEverythingReason::none) {
    if (!buffer_) buffer_ = std::make_unique<char[]>(kEventBufferBytes);
    pending_.clear();
    for (auto& [wd, folder] : folders_) folder.marked = folder.whole_subtree = false;
    state_ = State::trusted;
    return failed;
  }
  // Partial watches are dropped at once: they would hold part of the system's budget.
  disarm();
  state_ = State::untrusted;
  untrusted_reason_ = failed;
  asks_since_failed_arm_ = 0;
  return failed;
}

void FolderChangeMarks::disarm() {
  if (fd_ >= 0) ::close(fd_);  // drops every watch of the descriptor
  fd_ = -1;
  root_wd_ = -1;
  folders_.clear();
  wd_by_relative_.clear();
  pending_.clear();
  marks_.clear();
}

// Watches the folder first and lists it after, so an entry made in between is either
// listed or reported by an event.
WalkEverythingReason FolderChangeMarks::watch_tree(std::string relative, uint32_t depth, int parent) {
  if (depth >= options_.max_depth) return WalkEverythingReason::none;  // the walk does not read it
  if (folders_.size() >= options_.max_watches) return WalkEverythingReason::watch_limit;
  std::filesystem::path absolute = relative.empty() ? root_ : root_ / relative;
  // The root is taken as the walk takes it (a link to a folder followed); below it no
  // link is followed.
  uint32_t mask = kFolderEvents | (depth == 0 ? 0 : IN_DONT_FOLLOW);
  int wd = ::inotify_add_watch(fd_, absolute.c_str(), mask);
  if (wd < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // Gone (or replaced by a file) since it was listed: its parent's event says so.
      return depth == 0 ? WalkEverythingReason::root_replaced : WalkEverythingReason::none;
    }
    return error == ENOSPC ? WalkEverythingReason::watch_limit : WalkEverythingReason::watch_failed;
  }
  if (folders_.contains(wd)) {
    // One folder reachable under two names (a bind mount inside the tree): a mark
    // could name only one of them.
    return WalkEverythingReason::watch_failed;
  }
  if (depth == 0) root_wd_ = wd;
  Watched& watched = folders_[wd];
  watched.relative = std::move(relative);
  watched.depth = depth;
  watched.parent = parent;
  wd_by_relative_.insert_or_assign(watched.relative, wd);
  if (depth + 1 >= options_.max_depth) return WalkEverythingReason::none;

  int dir_fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth == 0 ? 0 : O_NOFOLLOW));
  if (dir_fd < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
      return depth == 0 ? WalkEverythingReason::root_replaced : WalkEverythingReason::none;
    }
    return WalkEverythingReason::watch_failed;
  }
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return WalkEverythingReason::watch_failed;
  }
  // Map nodes stay put when the map grows, and nothing is erased while listing.
  const std::string& own_relative = watched.relative;
  WalkEverythingReason result = WalkEverythingReason::none;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) result = WalkEverythingReason::watch_failed;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || walk_skips_name(name)) continue;
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat entry_stat{};
      is_folder = ::fstatat(dir_fd, entry->d_name, &entry_stat, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(entry_stat.st_mode);
    }
    if (!is_folder) continue;
    result = watch_tree(child_relative(own_relative, name), depth + 1, wd);
    if (result != WalkEverythingReason::none) break;
  }
  ::closedir(listing);
  return result;
}

WalkEverythingReason FolderChangeMarks::drain_events(const WrittenFile* written) {
  for (;;) {
    ssize_t got = ::read(fd_, buffer_.get(), kEventBufferBytes);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WalkEverythingReason::none;
      return WalkEverythingReason::read_failed;
    }
    if (got == 0) return WalkEverythingReason::none;
    const char* at = buffer_.get();
    const char* end = at + got;
    while (at < end) {
      inotify_event event;
      std::memcpy(&event, at, sizeof event);
      std::string_view name;
      if (event.len > 0) name = std::string_view(at + sizeof event);  // NUL-padded
      WalkEverythingReason lost = handle_event(event.wd, event.mask, name, written);
      if (lost != WalkEverythingReason::none) return lost;
      at += sizeof event + event.len;
    }
  }
}

WalkEverythingReason FolderChangeMarks::handle_event(int wd, uint32_t mask, std::string_view name,
                                                     const WrittenFile* written) {
  if (mask & IN_Q_OVERFLOW) return WalkEverythingReason::queue_overflow;
  auto found = folders_.find(wd);
  if (found == folders_.end()) return WalkEverythingReason::none;  // a watch already forgotten
  if (mask & IN_UNMOUNT) return WalkEverythingReason::root_replaced;
  if (mask & IN_IGNORED) {
    // The folder was deleted (or its watch removed): its parent's event marked the parent.
    if (wd == root_wd_) return WalkEverythingReason::root_replaced;
    auto by_relative = wd_by_relative_.find(found->second.relative);
    if (by_relative != wd_by_relative_.end() && by_relative->second == wd) wd_by_relative_.erase(by_relative);
    folders_.erase(found);
    return WalkEverythingReason::none;
  }
  if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A sub-folder's removal or move is handled through its parent's event.
    return wd == root_wd_ ? WalkEverythingReason::root_replaced : WalkEverythingReason::none;
  }
  if (name.empty()) {
    // The folder's own attributes: one that can no longer be read fails the full walk,
    // so the marks must not carry on without it.
    if ((mask & IN_ATTRIB) && !folder_readable(found->second)) return WalkEverythingReason::unreadable_folder;
    return WalkEverythingReason::none;
  }
  if (walk_skips_name(name)) return WalkEverythingReason::none;
  if (!(mask & IN_ISDIR)) {
    mark(wd, false);
    if (written != nullptr && (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO)))
      (*written)(found->second.relative, name);
    return WalkEverythingReason::none;
  }
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO)) {
    uint32_t child_depth = found->second.depth + 1;
    if (child_depth >= options_.max_depth) return WalkEverythingReason::none;
    std::string child = child_relative(found->second.relative, name);
    auto old = wd_by_relative_.find(child);
    if (old != wd_by_relative_.end()) forget_subtree(old->second);
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
      WalkEverythingReason failed = watch_tree(child, child_depth, wd);
      if (failed != WalkEverythingReason::none) return failed;
      auto added = wd_by_relative_.find(child);
      // Whatever was made in it before its watch existed is found by walking it whole.
      if (added != wd_by_relative_.end()) mark(added->second, true);
    }
  }
  return WalkEverythingReason::none;
}

void FolderChangeMarks::forget_subtree(int top) {
  auto found = folders_.find(top);
  if (found == folders_.end()) return;
  std::string prefix = found->second.relative + '/';
  for (auto it = folders_.begin(); it != folders_.end();) {
    const std::string& relative = it->second.relative;
    if (it->first != top && !relative.starts_with(prefix)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(fd_, it->first);  // its IN_IGNORED then names an unknown descriptor
    auto by_relative = wd_by_relative_.find(relative);
    if (by_relative != wd_by_relative_.end() && by_relative->second == it->first) wd_by_relative_.erase(by_relative);
    it = folders_.erase(it);
  }
}

void FolderChangeMarks::mark(int wd, bool whole_subtree) {
  auto found = folders_.find(wd);
  if (found == folders_.end()) return;
  Watched& folder = found->second;
  folder.whole_subtree = folder.whole_subtree || whole_subtree;
  if (folder.marked) return;
  folder.marked = true;
  pending_.push_back(wd);
}

bool FolderChangeMarks::root_still_same() const {
  struct stat now{};
  return ::stat(root_.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == root_dev_ &&
         now.st_ino == root_ino_;
}

bool FolderChangeMarks::folder_readable(const Watched& folder) const {
  std::filesystem::path absolute = folder.relative.empty() ? root_ : root_ / folder.relative;
  int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != EACCES && errno != EPERM;  // gone: its removal is reported
  ::close(fd);
  return true;
}

// Every marked folder once, in the order first marked, leaving out those inside a
// folder that is walked whole anyway.
void FolderChangeMarks::collect_marks() {
  marks_.clear();
  for (int wd : pending_) {
    auto found = folders_.find(wd);
    if (found == folders_.end() || !found->second.marked) continue;
    bool covered = false;
    for (int up = found->second.parent; up != -1 && !covered;) {
      auto parent = folders_.find(up);
      if (parent == folders_.end()) break;
      covered = parent->second.marked && parent->second.whole_subtree;
      up = parent->second.parent;
    }
    if (covered) continue;
    marks_.push_back(FolderMark{found->second.relative, found->second.depth, found->second.whole_subtree});
  }
  for (int wd : pending_) {
    auto found = folders_.find(wd);
    if (found != folders_.end()) found->second.marked = found->second.whole_subtree = false;
  }
  pending_.clear();
}

}  // namespace kelvo::watch
