/*
 * Removes one stored file after checking what it is and where it lies. The relative form turns its
 * path into an absolute one and hands it to the other function.
 */
#include "history/versions/stored_file_delete.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/documents/document_paths.h"

namespace kelvo::history {

IoStatus delete_stored_file_checked(const std::filesystem::path& root, const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a final link itself, so a link to a folder is not refused as a folder below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return failure(IoError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) return failure(chunk_store_error(IoErrorKind::invalid_input, "invalid_path"));
  if (auto inside = check_path_inside_root(root, path); !inside.ok()) return inside;
  // The file can vanish after the lstat above; that is the wanted end state, so ENOENT counts as
  // success here too.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(IoError::from_errno(errno));
  return {};
}

IoStatus delete_stored_rel_checked(const std::filesystem::path& root, std::string_view rel) {
  const std::string_view trimmed = trim_unicode_whitespace(rel);
  if (trimmed.empty()) return {};
  auto path = history_rel_to_abs(root, trimmed);
  if (!path.ok()) return std::move(path).take_failure();
  return delete_stored_file_checked(root, *path);
}

}  // namespace kelvo::history
