/*
 * Each public write first builds the record's path and checks the content, and only then lets the
 * shared writer create folders and replace the record, so refused input leaves the disk untouched.
 */
#include "cloud_files/uploaded_content.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/create_dirs.h"

namespace kelvo::cloud_files {

namespace {

namespace fs = std::filesystem;

// Because lstat does not follow a final link, a link to a folder gives false, as does a missing
// path.
bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` must hold a value: it is dereferenced unchecked, so callers test it first.
IoStatus write_record(const std::optional<fs::path>& path, const UploadedContent& content) {
  const fs::path folder = path->parent_path();
  if (IoStatus made = create_dir_all(folder); !made.ok()) return made;
  // The item's folder and the two above it are real folders, never links carrying the
  // record elsewhere.
  fs::path level = folder;
  // For a/b/c/record this checks c, then b, then a; folders above a may be links.
  for (int i = 0; i < 3; ++i, level = level.parent_path()) {
    if (!is_real_folder(level)) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  }
  const std::string text = uploaded_content_text(content);
  if (text.size() > kUploadedContentMaxBytes) {
    return failure(IoError::with_message(IoErrorKind::invalid_data, "file_too_large"));
  }
  return write_file_atomic_at(*path, text, Durability::now, 0600);
}

}  // namespace

IoStatus uploaded_content_write(const fs::path& cloud_files_root, std::string_view domain_id,
                                std::string_view item_id, const UploadedContent& content) {
  const auto path = uploaded_content_path(cloud_files_root, domain_id, item_id);
  if (!path || !uploaded_content_usable(content)) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  }
  return write_record(path, content);
}

IoStatus sent_content_write(const fs::path& cloud_files_root, std::string_view domain_id, std::string_view item_id,
                            const UploadedContent& content) {
  const auto path = sent_content_path(cloud_files_root, domain_id, item_id);
  // The write-back passes an empty ETag when its HEAD request fails, so uploaded_content_usable
  // would be too strict here.
  if (!path || !sent_content_usable(content)) {
    return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  }
  return write_record(path, content);
}

}  // namespace kelvo::cloud_files
