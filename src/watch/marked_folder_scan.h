// The scan of a cycle that has change marks: only the marked folders, with the rules
// and the result form of the full scan (local_watcher_scan), so the turn runs the same
// per-file change test over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/io_error.h"
#include "watch/folder_change_marks.h"
#include "watch/folder_walk.h"

namespace kelvo::watch {

// Clears `out` and appends, for each mark in order, the marked folder's own regular
// files (its sub-folders are not entered) or, for a `whole_subtree` mark, the walk of
// its whole sub-tree down to `max_depth`; keys stay relative to `root`, as in the full
// scan. A marked folder that no longer exists is passed over (its removal marked its
// parent). Any other failure to read a folder leaves `out` empty and is returned: the
// caller then does the full scan, which meets the same folder.
// `skipped_hidden` and `depth_truncated` describe only the folders read here (a
// folder's own-files listing counts its sub-folders as truncated): the turn's log line
// takes them from full scans only.
IoStatus scan_marked_folders(const std::filesystem::path& root, std::span<const FolderMark> marks,
                             FolderScan& out, uint32_t max_depth = kLocalWatcherMaxDepth);
// The same below the folder the caller holds open as `root_fd`.
IoStatus scan_marked_folders_at(int root_fd, std::span<const FolderMark> marks, FolderScan& out,
                                uint32_t max_depth = kLocalWatcherMaxDepth);

}  // namespace kelvo::watch
