#include "history/location/folder_name_watches.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <unordered_map>
#include <utility>

namespace kelvo::history {

namespace {

constexpr uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatchMask = kNameEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

bool folder_watch_sees_every_change(unsigned long file_system) {
  // Disk and memory file systems of this kernel (linux/magic.h): every change to them
  // passes through it. Network (NFS, SMB, 9p, AFS, Ceph), FUSE and the like are not on
  // the list: another host's or a daemon's writes are not told.
  switch (file_system) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
    case 0x4D44:      // vfat, msdos
    case 0x2011BAB0:  // exfat
    case 0x5346544E:  // ntfs (the older driver)
    case 0x7366746E:  // ntfs3
    case 0x794C7630:  // overlayfs (its changes made through it)
      return true;
    default:
      return false;
  }
}

struct FolderNameWatch::Core {
  explicit Core(FolderNameWatches::Limits l) : limits(l) {}
  ~Core() {
    if (fd >= 0) ::close(fd);
  }
  FolderNameWatches::Limits limits;
  std::mutex mutex;
  int fd = -1;
  bool failed = false;  // inotify_init1 failed: no watch is made
  struct Folder {
    // The names of the events from `base` on (event `base + i` is names[i]).
    uint64_t base = 0;
    struct Event {
      std::string name;
      uint32_t mask;
    };
    std::vector<Event> names;
    // Every holder whose first event not taken is before this one cannot tell: events
    // were lost (an overflow, too many kept, the folder moved) after all it was told.
    uint64_t lost_through = 0;
    bool gone = false;  // the folder itself deleted or unwatched: no event comes again
    dev_t device = 0;
    ino_t inode = 0;
    std::multiset<uint64_t> holders;  // each holder's first event not taken
    uint64_t end() const { return base + names.size(); }
  };
  std::unordered_map<int, Folder> folders;
  size_t kept = 0;  // events kept, all folders

  // Every holder of `folder` then cannot tell, those that had taken every event too:
  // the lost events come after them. A holder added later starts at the new end.
  void lose(Folder& folder) {
    kept -= folder.names.size();
    folder.base = folder.end() + 1;
    folder.names.clear();
    folder.names.shrink_to_fit();
    folder.lost_through = folder.base;
  }
  // Frees what every holder of `folder` has taken.
  void trim(Folder& folder) {
    if (folder.holders.empty()) return;
    const uint64_t first = *folder.holders.begin();
    if (first <= folder.base) return;
    const uint64_t drop = std::min<uint64_t>(first - folder.base, folder.names.size());
    folder.names.erase(folder.names.begin(), folder.names.begin() + static_cast<std::ptrdiff_t>(drop));
    folder.base += drop;
    kept -= drop;
  }
  void forget(std::unordered_map<int, Folder>::iterator it) {
    kept -= it->second.names.size();
    folders.erase(it);
  }
  // Past the events all folders may keep, the folder that keeps the most loses them.
  void bound_kept() {
    while (kept > limits.max_events_kept) {
      auto most = std::max_element(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return a.second.names.size() < b.second.names.size();
      });
      lose(most->second);
    }
  }

  // Reads every event queued (the mutex held).
  void drain() {
    if (fd < 0) return;
    alignas(inotify_event) char buffer[16384];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        break;  // EAGAIN: nothing more queued
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [wd, folder] : folders) lose(folder);
          continue;
        }
        auto it = folders.find(event->wd);
        if (it == folders.end()) continue;  // a watch removed before its events were read
        Folder& folder = it->second;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
          folder.gone = true;
          lose(folder);
          continue;
        }
        if (event->mask & IN_MOVE_SELF) {
          // The path may name another folder now (each read checks it); the watch goes
          // on telling this folder's names to the holders added after.
          lose(folder);
          continue;
        }
        if ((event->mask & kNameEvents) == 0 || event->len == 0) continue;
        folder.names.push_back({std::string(event->name), event->mask & kNameEvents});  // NUL-padded
        ++kept;
        if (folder.names.size() > limits.max_events) lose(folder);
      }
      bound_kept();
    }
  }
};

FolderNameWatch::~FolderNameWatch() {
  std::lock_guard lock(core_->mutex);
  auto it = core_->folders.find(wd_);
  if (it == core_->folders.end()) return;
  auto& holders = it->second.holders;
  if (auto at = holders.find(from_); at != holders.end()) holders.erase(at);
  if (holders.empty()) {
    (void)::inotify_rm_watch(core_->fd, wd_);
    core_->forget(it);
  } else {
    core_->trim(it->second);
  }
}

std::optional<FolderNameWatch::Changes> FolderNameWatch::changes() {
  std::lock_guard lock(core_->mutex);
  core_->drain();
  auto it = core_->folders.find(wd_);
  if (it == core_->folders.end()) return std::nullopt;
  const Core::Folder& folder = it->second;
  if (folder.gone || from_ < folder.lost_through || from_ < folder.base) return std::nullopt;
  // Each name once, in the order first met, with its first and its last event.
  struct Met {
    std::string_view name;
    uint64_t first_at;
    uint32_t first;
    uint32_t last;
  };
  std::vector<Met> met;
  std::unordered_map<std::string_view, size_t> at;
  for (uint64_t i = from_ - folder.base; i < folder.names.size(); ++i) {
    const Core::Folder::Event& event = folder.names[i];
    auto [it, added] = at.try_emplace(event.name, met.size());
    if (added) met.push_back({event.name, folder.base + i, event.mask, event.mask});
    else met[it->second].last = event.mask;
  }
  Changes changes;
  for (const Met& name : met) {
    // Created after what the holder holds was read (so not in it) and last deleted or
    // moved out (not there now). One created before could have been read.
    if (name.first_at >= listed_ && (name.first & IN_CREATE) && (name.last & (IN_DELETE | IN_MOVED_FROM)))
      continue;
    changes.names.emplace_back(name.name);
  }
  changes.through = folder.end();
  return changes;
}

void FolderNameWatch::take(uint64_t through) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->folders.find(wd_);
  if (it == core_->folders.end() || through <= from_) return;
  auto& holders = it->second.holders;
  if (auto at = holders.find(from_); at != holders.end()) holders.erase(at);
  from_ = through;
  holders.insert(from_);
  core_->trim(it->second);
}

void FolderNameWatch::listed() {
  std::lock_guard lock(core_->mutex);
  core_->drain();
  auto it = core_->folders.find(wd_);
  if (it != core_->folders.end()) listed_ = it->second.end();  // an end never goes back
}

FolderNameWatches::FolderNameWatches() : FolderNameWatches(Limits{}) {}

FolderNameWatches::FolderNameWatches(Limits limits) : core_(std::make_shared<FolderNameWatch::Core>(limits)) {}

FolderNameWatches::~FolderNameWatches() = default;

std::shared_ptr<FolderNameWatch> FolderNameWatches::watch(int dir_fd) {
  struct stat st {};
  if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0 || !folder_watch_sees_every_change(static_cast<unsigned long>(fs.f_type)))
    return nullptr;
  std::lock_guard lock(core_->mutex);
  if (core_->failed) return nullptr;
  if (core_->fd < 0) {
    core_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (core_->fd < 0) {
      core_->failed = true;
      return nullptr;
    }
  }
  // What was queued before this holder's watch is not its: read first, so that its
  // changes start after it (an event of the folder's watch between this read and the
  // add below is told to it too, which only makes it list the folder).
  core_->drain();
  // At the limit only a folder already watched is (its inotify watch shared).
  const bool full = core_->folders.size() >= core_->limits.max_watches;
  if (full && std::none_of(core_->folders.begin(), core_->folders.end(), [&](const auto& entry) {
        return !entry.second.gone && entry.second.device == st.st_dev && entry.second.inode == st.st_ino;
      }))
    return nullptr;
  // The very folder the caller reads: its descriptor, named through /proc.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd);
  const int wd = ::inotify_add_watch(core_->fd, path, kWatchMask);
  if (wd < 0) return nullptr;
  auto [at, added] = core_->folders.try_emplace(wd);
  FolderNameWatch::Core::Folder& folder = at->second;
  if (added && full) {  // not the folder found above after all
    (void)::inotify_rm_watch(core_->fd, wd);
    core_->folders.erase(at);
    return nullptr;
  }
  if (added) {
    folder.device = st.st_dev;
    folder.inode = st.st_ino;
  }
  const uint64_t from = folder.end();
  folder.holders.insert(from);
  return std::shared_ptr<FolderNameWatch>(new FolderNameWatch(core_, wd, st.st_dev, st.st_ino, from));
}

size_t FolderNameWatches::watched() const {
  std::lock_guard lock(core_->mutex);
  return core_->folders.size();
}

void FolderNameWatches::overflow_for_testing() {
  std::lock_guard lock(core_->mutex);
  core_->drain();  // what the kernel had queued is kept; what came after is lost
  for (auto& [wd, folder] : core_->folders) core_->lose(folder);
}

}  // namespace kelvo::history
