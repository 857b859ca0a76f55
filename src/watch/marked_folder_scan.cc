/*
 * Gathers the files below the marked folders into one FolderScan, starting from a root path or
 * from an open directory descriptor. Both entry points share one loop and differ only in the
 * append call they hand it, so depth limits and failure handling stay the same for the two.
 */
#include "watch/marked_folder_scan.h"

#include <algorithm>
#include <string_view>

namespace kelvo::watch {

namespace {

template <class Append>
IoStatus scan_marks(std::span<const FolderMark> marks, FolderScan& out, uint32_t max_depth, const Append& append) {
  out.clear();
  for (const FolderMark& mark : marks) {
    // A folder's own files: the same walk stopped one level down.
    uint32_t limit = mark.whole_subtree ? max_depth : std::min(max_depth, mark.depth + 1);
    IoStatus appended = append(mark.relative_folder, limit);
    if (appended.ok() || appended.error().kind == IoErrorKind::not_found) continue;
    // Files of the marks already read are dropped too, so a failed scan cannot be taken for a
    // short one.
    out.clear();
    return appended;
  }
  return {};
}

}  // namespace

IoStatus scan_marked_folders(const std::filesystem::path& root, std::span<const FolderMark> marks,
                             FolderScan& out, uint32_t max_depth) {
  return scan_marks(marks, out, max_depth, [&](std::string_view folder, uint32_t limit) {
    return local_watcher_scan_append(root, folder, out, limit);
  });
}

IoStatus scan_marked_folders_at(int root_fd, std::span<const FolderMark> marks, FolderScan& out,
                                uint32_t max_depth) {
  return scan_marks(marks, out, max_depth, [&](std::string_view folder, uint32_t limit) {
    return local_watcher_scan_append_at(root_fd, folder, out, limit);
  });
}

}  // namespace kelvo::watch
