#include "watch/marked_folder_scan.h"

#include <algorithm>

namespace kelvo::watch {

IoStatus scan_marked_folders(const std::filesystem::path& root, std::span<const FolderMark> marks,
                             FolderScan& out, uint32_t max_depth) {
  out.clear();
  for (const FolderMark& mark : marks) {
    // A folder's own files: the same walk stopped one level down.
    uint32_t limit = mark.whole_subtree ? max_depth : std::min(max_depth, mark.depth + 1);
    IoStatus appended = local_watcher_scan_append(root, mark.relative_folder, out, limit);
    if (appended.ok() || appended.error().kind == IoErrorKind::not_found) continue;
    out.clear();
    return appended;
  }
  return {};
}

}  // namespace kelvo::watch
