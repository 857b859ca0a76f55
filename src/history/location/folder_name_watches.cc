#include "history/location/folder_name_watches.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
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
    // Every event before this one is lost (an overflow, too many kept): a holder that
    // had not taken them cannot tell.
    uint64_t lost_through = 0;
    bool moved_or_gone = false;  // the folder itself deleted, moved or unwatched
    std::multiset<uint64_t> holders;  // each holder's first event not taken
    uint64_t end() const { return base + names.size(); }
    void lose() {
      base = end();
      names.clear();
      lost_through = base;
    }
    // Frees what every holder has taken.
    void trim() {
      if (holders.empty()) return;
      const uint64_t first = *holders.begin();
      if (first <= base) return;
      const uint64_t drop = std::min<uint64_t>(first - base, names.size());
      names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(drop));
      base += drop;
    }
  };
  std::unordered_map<int, Folder> folders;

  // Reads every event queued (the mutex held).
  void drain() {
    if (fd < 0) return;
    alignas(inotify_event) char buffer[16384];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        return;  // EAGAIN: nothing more queued
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [wd, folder] : folders) folder.lose();
          continue;
        }
        auto it = folders.find(event->wd);
        if (it == folders.end()) continue;  // a watch removed before its events were read
        Folder& folder = it->second;
        if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          folder.moved_or_gone = true;
          folder.lose();
          continue;
        }
        if ((event->mask & kNameEvents) == 0 || event->len == 0) continue;
        folder.names.push_back({std::string(event->name), event->mask & kNameEvents});  // NUL-padded
        if (folder.names.size() > limits.max_events) folder.lose();
      }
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
    core_->folders.erase(it);
  } else {
    it->second.trim();
  }
}

std::optional<FolderNameWatch::Changes> FolderNameWatch::changes() {
  std::lock_guard lock(core_->mutex);
  core_->drain();
  auto it = core_->folders.find(wd_);
  if (it == core_->folders.end()) return std::nullopt;
  const Core::Folder& folder = it->second;
  if (folder.moved_or_gone || from_ < folder.lost_through || from_ < folder.base) return std::nullopt;
  // Each name once, in the order first met, with its first and its last event.
  struct Met {
    std::string_view name;
    uint32_t first;
    uint32_t last;
  };
  std::vector<Met> met;
  std::unordered_map<std::string_view, size_t> at;
  for (uint64_t i = from_ - folder.base; i < folder.names.size(); ++i) {
    const Core::Folder::Event& event = folder.names[i];
    auto [it, added] = at.try_emplace(event.name, met.size());
    if (added) met.push_back({event.name, event.mask, event.mask});
    else met[it->second].last = event.mask;
  }
  Changes changes;
  for (const Met& name : met) {
    // Created (so not there before) and last deleted or moved out (not there now).
    if ((name.first & IN_CREATE) && (name.last & (IN_DELETE | IN_MOVED_FROM))) continue;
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
  it->second.trim();
}

FolderNameWatches::FolderNameWatches() : FolderNameWatches(Limits{}) {}

FolderNameWatches::FolderNameWatches(Limits limits) : core_(std::make_shared<FolderNameWatch::Core>(limits)) {}

FolderNameWatches::~FolderNameWatches() = default;

std::shared_ptr<FolderNameWatch> FolderNameWatches::watch(int dir_fd) {
  struct stat st {};
  if (dir_fd < 0 || ::fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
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
  if (core_->folders.size() >= core_->limits.max_watches) return nullptr;
  // The very folder the caller reads: its descriptor, named through /proc.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd);
  const int wd = ::inotify_add_watch(core_->fd, path, kWatchMask);
  if (wd < 0) return nullptr;
  FolderNameWatch::Core::Folder& folder = core_->folders[wd];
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
  core_->drain();
  for (auto& [wd, folder] : core_->folders) folder.lose();
}

}  // namespace kelvo::history
