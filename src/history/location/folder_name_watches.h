// What changed among a folder's names since it was listed, told by inotify instead of
// listing the folder again.
//
// A kept history view (documents/kept_views.h) holds what the look-ups of its
// versions' references read of each pool's folder of the file (a hash of the names
// listed, versions/pool_refs.h). After a capture the folder holds the new version's
// files too, and the view after it is proved by showing that only names of the new
// version changed. A watch on the folder, added on the very folder the listing then
// reads (through its open descriptor) before it is read, tells every name created,
// deleted or moved in or out since by this process or any other of this machine: the
// proof needs only those names, not a listing of tens of thousands. Only a folder on a
// file system every change of which passes through this kernel is watched (local disks
// and memory, `folder_watch_sees_every_change`); on a network or FUSE one another
// host's or a daemon's writes are not told, and no watch is made.
//
// One inotify instance serves a store (non-blocking, closed on exec, made at the
// first watch). Its events are read only when asked (`changes`, `listed`), under the
// store's mutex, a leaf: nothing else is called while it is held. A watch is not told
// when the kernel's queue overflowed (every watch then, those that had taken every
// event too), the folder was deleted or moved (the path may now name another; a watch
// added after a move tells again), the watch was removed, or more events came than a
// watch keeps (`Limits::max_events`, and `Limits::max_events_kept` for all folders, the
// folder that keeps the most losing them): the caller lists the folder then, as
// without a watch. No watch is made of a folder not yet watched beyond
// `Limits::max_watches` folders, when inotify_init1 or inotify_add_watch fails (the
// user's instances or watches used up), or where /proc/self/fd does not name the
// descriptor. The same folder watched by two holders is one inotify watch (inotify
// gives one descriptor a folder), each holder reading from where it last took the
// changes; the inotify watch goes with the last holder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::history {

class FolderNameWatches;

// One holder's watch of one folder.
class FolderNameWatch {
 public:
  ~FolderNameWatch();
  FolderNameWatch(const FolderNameWatch&) = delete;
  FolderNameWatch& operator=(const FolderNameWatch&) = delete;

  // The folder's identity when the watch was added (the descriptor the listing reads).
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

  // The names created, deleted or moved in or out since the changes were last taken
  // (`take`), each once, in the order first met, but for a name first created after
  // the holder last read the folder (`listed`) and last deleted or moved out (not in
  // what it read, not there now: a temporary file); none when the watch cannot tell
  // (see the header). Reads what the kernel queued first.
  struct Changes {
    std::vector<std::string> names;
    uint64_t through = 0;  // what `take` is given to move past them
  };
  std::optional<Changes> changes();
  // The changes up to `through` are taken: the next `changes` starts after them.
  void take(uint64_t through);
  // What the holder holds of the folder's names was read until now (a listing ended,
  // the names asked for one by one): a name created from now on is not in it. Until
  // this is first called, no name is taken for one not read.
  void listed();

 private:
  friend class FolderNameWatches;
  struct Core;
  FolderNameWatch(std::shared_ptr<Core> core, int wd, dev_t device, ino_t inode, uint64_t from)
      : core_(std::move(core)), wd_(wd), device_(device), inode_(inode), from_(from) {}
  std::shared_ptr<Core> core_;
  int wd_;
  dev_t device_;
  ino_t inode_;
  uint64_t from_;
  static constexpr uint64_t kNotListed = UINT64_MAX;
  uint64_t listed_ = kNotListed;
};

// Whether a watch of a folder on the file system `file_system` (statfs's f_type) is
// told every change of its names: one whose every change passes through this kernel.
bool folder_watch_sees_every_change(unsigned long file_system);

class FolderNameWatches {
 public:
  struct Limits {
    size_t max_watches = 64;
    // Events a watched folder keeps for the holder that took the fewest; past it
    // every holder's watch of it cannot tell.
    size_t max_events = 4096;
    // Events kept for all folders together (a name of about 60 bytes is about 100
    // bytes kept): past it the folder that keeps the most loses its events.
    size_t max_events_kept = 16384;
  };
  FolderNameWatches();
  explicit FolderNameWatches(Limits limits);
  ~FolderNameWatches();
  FolderNameWatches(const FolderNameWatches&) = delete;
  FolderNameWatches& operator=(const FolderNameWatches&) = delete;

  // A watch of the folder open as `dir_fd` (a directory), added now, before the
  // caller reads the folder through `dir_fd`; none when it cannot be made.
  std::shared_ptr<FolderNameWatch> watch(int dir_fd);

  // How many folders are watched now (for tests and figures).
  size_t watched() const;
  // As if the kernel's queue had overflowed after what it holds now: no watch made
  // before tells (for tests).
  void overflow_for_testing();

 private:
  std::shared_ptr<FolderNameWatch::Core> core_;
};

}  // namespace kelvo::history
