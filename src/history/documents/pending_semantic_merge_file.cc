#include "history/documents/pending_semantic_merge_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/data_paths.h"

namespace kelvo {

IoStatus clear_pending_semantic_merge(const std::filesystem::path& data_root) {
  auto path = resolve_data_path(data_root, kPendingSemanticMergeRel);
  if (!path.ok()) return std::move(path).take_failure();
  struct stat st;
  // lstat looks at a link itself, so a link whose target is gone is still found and removed.
  if (::lstat(path->c_str(), &st) != 0) return {};
  if (::unlink(path->c_str()) != 0) return failure(IoError::from_errno(errno));
  return {};
}

}  // namespace kelvo
