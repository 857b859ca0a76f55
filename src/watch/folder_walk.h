// Walking a watched drive's folder: which drives the local watcher scans, the
// recursive walk of a drive folder, and a walked file's path relative to that folder.
//
// Two walks with the same rules (links never followed; names starting with "." and
// the name "node_modules" passed over and counted; folders at the depth limit not
// read; entries in the order the file system lists them, depth-first; the whole walk
// fails on the first folder that cannot be opened or read):
// - local_watcher_walk returns the absolute paths, for callers that want a list;
// - local_watcher_scan fills a FolderScan the caller keeps from cycle to cycle with
//   each regular file's relative key, size and modification time from the one stat of
//   the walk, so a cycle over an unchanged tree allocates nothing once the buffer has
//   grown to the tree's size. The watcher's turn uses this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "drives/drive_records.h"

namespace kelvo::watch {

// The watcher walks each drive folder with depth 0 and this limit: folders up to 511
// levels below the drive folder are read (each level holds one open descriptor while
// it is read), so a file with at most 512 relative parts is found. A folder that is one
// of its own ancestors (a bind mount of a folder above it) is not entered again
// (FolderScan::skipped_loops); links are never followed.
inline constexpr uint32_t kLocalWatcherMaxDepth = 512;

struct WalkResult {
  // The regular files found, as the walked folder joined with each entry's name.
  std::vector<std::filesystem::path> files;
  // Entries passed over because the name starts with "." or is exactly "node_modules"
  // (case-sensitive), summed over every level.
  uint32_t skipped_hidden = 0;
  // True when at least one folder lay at the depth limit and was not read.
  bool depth_truncated = false;
};

// True when the drive's type is "local" in any ASCII letter case, its `mounted` flag
// is present and true, and its `localMountPath` is present and not empty.
bool drive_is_watchable_local(const Drive& drive);

// The walk of `folder`, itself at `depth`. With depth not below `max_depth` the
// folder is not opened: empty, no skips, depth_truncated. A sub-folder is walked at
// depth + 1 and its files take its place in the list. Symbolic links are skipped
// uncounted; so are devices, FIFOs, sockets and entries whose type cannot be read.
// The first folder that cannot be opened or read fails the whole walk with its error.
IoResult<WalkResult> local_watcher_walk(const std::filesystem::path& folder, uint32_t depth,
                                        uint32_t max_depth);

// `path` relative to `root`, component by component ("." components and repeated
// separators disregarded, every other component compared exactly); when `root` is
// not a prefix, tried again with both in Unicode NFC (invalid UTF-8 as U+FFFD). None
// when the file does not lie under the root even then.
std::optional<std::filesystem::path> relative_path_under_root(const std::filesystem::path& path,
                                                              const std::filesystem::path& root);

// One regular file of a scan. Its key is FolderScan::key(index).
struct ScannedFile {
  uint32_t key_offset = 0;  // into FolderScan::keys
  uint32_t key_length = 0;
  uint64_t size_bytes = 0;
  int64_t modified_ns = 0;  // st_mtim in nanoseconds since the Unix epoch (full precision)
  uint64_t inode = 0;
};

// The reusable result of local_watcher_scan. clear() keeps the capacity, so the next
// scan of a tree of the same size allocates nothing.
struct FolderScan {
  // Every file's relative key back to back: the path below the scanned drive folder,
  // '/' between parts, the names' bytes as the file system holds them (not made valid
  // UTF-8, not normalised).
  std::string keys;
  std::vector<ScannedFile> files;  // in walk order
  uint32_t skipped_hidden = 0;
  bool depth_truncated = false;
  uint32_t skipped_loops = 0;  // folders not entered again below themselves

  void clear() {
    keys.clear();
    files.clear();
    skipped_hidden = 0;
    depth_truncated = false;
    skipped_loops = 0;
  }
  size_t size() const { return files.size(); }
  std::string_view key(size_t index) const {
    const ScannedFile& f = files[index];
    return std::string_view(keys).substr(f.key_offset, f.key_length);
  }
};

// Clears `out` and walks `root` (at depth 0) with the rules of local_watcher_walk,
// recording each regular file's relative key, size, modification time and inode from
// the stat done during the walk (folders are recognised by the listing's entry type
// and not stat'ed). On failure `out` is left empty and the error is returned.
IoStatus local_watcher_scan(const std::filesystem::path& root, FolderScan& out,
                            uint32_t max_depth = kLocalWatcherMaxDepth);
// The same walk of the folder the caller holds open as `root_fd` (the drive turn's
// drive folder, drives/drive_folder.h): the folder walked is that one, whatever its
// path names meanwhile. The descriptor is not moved or closed.
IoStatus local_watcher_scan_at(int root_fd, FolderScan& out, uint32_t max_depth = kLocalWatcherMaxDepth);

// How much of a folder local_watcher_scan_append reads: the whole tree below it, or
// only the files directly in it (its sub-folders neither entered nor marked truncated).
enum class ScanReach { subtree, folder_only };

// Appends to `out` the walk of the folder `relative_folder` below `root` ("" for the
// root itself, parts separated by '/'), at the depth given by its number of parts,
// with the same rules; the keys stay relative to `root`. A folder the full walk would
// not reach (through a hidden or "node_modules" part, a link, or beyond the depth
// limit) adds nothing. For walking only the folders known to have changed. On
// failure `out` is put back as it was before the call and the error is returned.
IoStatus local_watcher_scan_append(const std::filesystem::path& root, std::string_view relative_folder,
                                   FolderScan& out, uint32_t max_depth = kLocalWatcherMaxDepth,
                                   ScanReach reach = ScanReach::subtree);
// The same below the folder the caller holds open as `root_fd`.
IoStatus local_watcher_scan_append_at(int root_fd, std::string_view relative_folder, FolderScan& out,
                                      uint32_t max_depth = kLocalWatcherMaxDepth,
                                      ScanReach reach = ScanReach::subtree);

}  // namespace kelvo::watch
