/*
 * Deletes from the old folder the entries whose present content still equals the digest taken
 * while copying. Each planned entry is checked for its place and content just before it is
 * unlinked, and the emptied folders follow once all entries are done.
 */
#include "history/location/history_migration_cleanup.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

// Resolves only the parent folder, so a link is judged by where it sits and not by where it
// points.
bool lies_inside(const fs::path& canonical_root, const fs::path& entry) {
  std::error_code ec;
  const fs::path folder = fs::canonical(entry.parent_path(), ec);
  if (ec) return false;
  return folder_relation(canonical_root, folder) == FolderRelation::same ||
         folder_relation(canonical_root, folder) == FolderRelation::inside;
}

// An entry that cannot be read counts as changed and is therefore kept.
bool still_matches(const HistoryCopyItem& item, const CopiedDigest& digest) {
  if (item.is_link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(item.source, ec);
    return !ec && target == digest.link_target;
  }
  auto now = file_sha256(item.source);
  return now.ok() && *now == digest;
}

}  // namespace

IoResult<CleanupOutcome> remove_copied_history(const fs::path& old_root, const HistoryCopyPlan& plan,
                                               const std::vector<CopiedDigest>& digests) {
  CleanupOutcome outcome;
  std::error_code ec;
  const fs::path root = fs::canonical(old_root, ec);
  if (ec) return outcome;  // nothing left to remove
  for (size_t i = 0; i < plan.items.size() && i < digests.size(); ++i) {
    const HistoryCopyItem& item = plan.items[i];
    if (!lies_inside(root, item.source) || !still_matches(item, digests[i])) {
      ++outcome.kept;
      std::fprintf(stderr, "[history-folder] kept in the previous folder (changed since copied): %s\n",
                   item.source.c_str());
      continue;
    }
    // An entry that vanished after the check counts as removed.
    if (::unlink(item.source.c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
    ++outcome.removed;
  }
  // The plan lists parents before children, so walking H, H/a, H/a/b backwards empties b before a.
  for (auto it = plan.source_folders.rbegin(); it != plan.source_folders.rend(); ++it) {
    ::rmdir(it->c_str());  // fails, and stays, while it holds anything
  }
  return outcome;
}

}  // namespace kelvo::history
