// Change marks for one watched drive folder: inotify watches on every folder that the
// local watcher's walk reads, so that a cycle can walk only the folders whose entries
// changed since the previous cycle instead of the whole tree.
//
// The marks never decide what is captured: they only narrow where the walk looks. A
// cycle that gets marks lists each marked folder's own files (not its sub-folders,
// which carry marks of their own) and runs the same per-file change test as the full
// walk over them; a mark with `whole_subtree` (a folder that is new since the last
// ask, with whatever was created in it before its watch existed) is walked
// recursively from its depth. Whenever the marks cannot be trusted the answer is
// "walk everything" and the cycle does the full walk:
//   - first use, and after every re-arm (the watches are set up before that walk, so
//     nothing changed after it goes unnoticed);
//   - the kernel's event queue overflowed (events were lost);
//   - a watch could not be added: the per-object cap or the system's watch limit
//     (ENOSPC), a folder without read permission (EACCES), any other error;
//   - a watched folder lost its read permission (the full walk then fails as a whole,
//     and the marks must not let the other folders be captured where it would not);
//   - the root was moved, deleted, unmounted or replaced (its device and inode are
//     checked at every ask: a rename of a folder above it sends no event);
//   - the file system does not report remote changes through inotify (NFS, SMB, FUSE,
//     9p and the like): never trusted, no watch is added;
//   - the periodic safety walk (every `full_walk_every` asks) that catches what inotify
//     cannot see (writes through a hard link outside the tree, writes through a shared
//     mapping, a file system mounted inside the tree);
//   - the caller asked for it (`distrust`) or named a folder that is not watched.
//
// Hidden entries (a name starting with ".") and "node_modules" are not entered by the
// walk, so they get no watch and their events mark nothing; links are never followed;
// folders at `max_depth` or deeper are not watched (the walk does not read them).
//
// Cost: an ask with nothing changed is one non-blocking read of the inotify descriptor
// and one stat of the root. Reading events allocates nothing in steady state (one
// buffer owned by the object; the marks list keeps its capacity); adding a watch for
// a new folder stores its path once.
//
// Not thread-safe: one object belongs to one watcher thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::watch {

// Why an ask answered "walk everything"; `none` when it gave folder marks.
enum class WalkEverythingReason {
  none,
  first_use,           // the watches were just set up: the first ask, or the first
                       // attempt that succeeds after they could not be
  queue_overflow,      // the kernel dropped events (IN_Q_OVERFLOW)
  watch_limit,         // the object's cap or the system's limit on watches (ENOSPC)
  watch_failed,        // a watch could not be added for another reason (EACCES, ...)
  unreadable_folder,   // a watched folder lost its read permission
  root_replaced,       // the root was moved, deleted, unmounted or replaced
  remote_file_system,  // inotify does not see changes made elsewhere on this file system
  periodic,            // the safety walk every `full_walk_every` asks
  asked,               // `distrust` or a folder named to `mark_folder_again` not watched
  read_failed,         // reading the inotify descriptor failed
};

// The reason as snake_case text ("queue_overflow", ...) for the watcher's log.
std::string_view walk_everything_reason_text(WalkEverythingReason reason);

// One folder to walk in this cycle.
struct FolderMark {
  // The folder below the root in the form of FolderScan keys: its names' bytes as the
  // file system holds them, '/' between parts, "" for the root itself. Points into the
  // object, valid until its next non-const call.
  std::string_view relative_folder;
  // The folder's depth below the root (its number of parts; the root is 0).
  uint32_t depth = 0;
  // Walk the whole sub-tree (a folder made or moved in since the last ask: what was
  // made in it before its watch existed is found so); otherwise only its own files.
  bool whole_subtree = false;
};

// The answer of one ask.
struct FolderChanges {
  // Not `none`: walk the whole tree; `folders` is then empty.
  WalkEverythingReason walk_everything = WalkEverythingReason::none;
  // The changed folders, each once, none below a `whole_subtree` mark; empty when
  // nothing changed. Valid until the object's next non-const call.
  std::span<const FolderMark> folders;

  bool walk_all() const { return walk_everything != WalkEverythingReason::none; }
};

struct FolderChangeMarksOptions {
  // The full walk's depth limit: folders at this depth or deeper are not read.
  uint32_t max_depth = 15;
  // At most this many watches for one root; a larger tree is never trusted and falls
  // back to the full walk (reason `watch_limit`), leaving the system's budget to others.
  size_t max_watches = 65536;
  // Every this many asks the answer is "walk everything" (reason `periodic`) even
  // when the marks are trusted; 0 never. At the watcher's 4 s cycle, 75 is 5 minutes.
  uint32_t full_walk_every = 75;
  // After the watches could not be set up (`watch_limit`, `watch_failed`,
  // `unreadable_folder`), setting them up is tried again only every this many asks
  // (each attempt lists every folder once); the asks between answer "walk everything".
  uint32_t rearm_every = 15;
};

class FolderChangeMarks {
 public:
  // Watches nothing yet: the first ask sets the watches up and answers `first_use`.
  // `root` is the drive folder exactly as the full walk is given it (a link as the
  // root itself is followed, as the walk does).
  explicit FolderChangeMarks(std::filesystem::path root, FolderChangeMarksOptions options = {});
  ~FolderChangeMarks();
  FolderChangeMarks(const FolderChangeMarks&) = delete;
  FolderChangeMarks& operator=(const FolderChangeMarks&) = delete;

  // The folders that changed since the previous ask, or "walk everything". Call it at
  // the start of a cycle, before walking: a change made after it returns is reported
  // by the next ask. After "walk everything" the watches are in place (or the reason
  // repeats at the next ask). Never blocks and never fails: every problem becomes a
  // "walk everything" reason. With nothing changed: one non-blocking read and one
  // stat of the root, no allocation.
  FolderChanges take_changes();

  // Asks for `relative_folder` (in the form of FolderMark::relative_folder: a scanned
  // file's key up to its last '/', or "") to be marked again at the next ask even if
  // nothing happens in it: for a file the cycle must look at again (it did not settle,
  // changed while being read, met a save conflict). A folder that is not watched makes
  // the next ask "walk everything" (reason `asked`). Allocates nothing.
  void mark_folder_again(std::string_view relative_folder);

  // Reads the events that came since the previous ask without answering: their marks
  // (and a reason to walk everything they give) are kept for the next ask, so nothing
  // is lost. For each event of a file (not a folder) being written, made or moved in,
  // `written(relative_folder, name)` is called (the folder in the form of
  // FolderMark::relative_folder; both views valid during the call). Does nothing while
  // the marks are not trusted or a reason to walk everything waits. Never blocks; with
  // nothing changed, one non-blocking read.
  void look_for_written_files(const std::function<void(std::string_view, std::string_view)>& written);

  // The next ask answers "walk everything" (reason `asked`) and re-arms the watches.
  void distrust();

  const std::filesystem::path& root() const { return root_; }
  // The number of folders watched now (0 before the first ask and while untrusted).
  size_t watch_count() const { return folders_.size(); }

 private:
  struct Watched {
    std::string relative;  // FolderMark::relative_folder
    uint32_t depth = 0;
    int parent = -1;      // the parent folder's watch descriptor; -1 for the root
    bool marked = false;  // in `pending_` already
    bool whole_subtree = false;
  };

  enum class State { unarmed, trusted, untrusted };

  WalkEverythingReason arm();
  void disarm();
  FolderChanges walk_all(WalkEverythingReason reason);
  WalkEverythingReason watch_tree(std::string relative, uint32_t depth, int parent);
  // `written`, when given, hears of the files written (look_for_written_files).
  using WrittenFile = std::function<void(std::string_view, std::string_view)>;
  WalkEverythingReason drain_events(const WrittenFile* written = nullptr);
  WalkEverythingReason handle_event(int wd, uint32_t mask, std::string_view name, const WrittenFile* written);
  void forget_subtree(int wd);
  void mark(int wd, bool whole_subtree);
  bool root_still_same() const;
  bool folder_readable(const Watched& folder) const;
  void collect_marks();

  std::filesystem::path root_;
  FolderChangeMarksOptions options_;
  State state_ = State::unarmed;
  WalkEverythingReason pending_reason_ = WalkEverythingReason::first_use;  // of the next re-arm
  WalkEverythingReason untrusted_reason_ = WalkEverythingReason::none;
  bool walk_all_next_ = false;
  // What a look between two asks found that makes the next ask walk everything.
  WalkEverythingReason lost_since_ask_ = WalkEverythingReason::none;
  int fd_ = -1;
  int root_wd_ = -1;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  uint32_t asks_since_full_walk_ = 0;
  uint32_t asks_since_failed_arm_ = 0;
  std::unordered_map<int, Watched> folders_;           // by watch descriptor
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, int, TextHash, std::equal_to<>> wd_by_relative_;
  std::vector<int> pending_;                           // marked descriptors, in order
  std::vector<FolderMark> marks_;                      // the last answer's folders
  std::unique_ptr<char[]> buffer_;                     // the one event buffer
};

}  // namespace kelvo::watch
