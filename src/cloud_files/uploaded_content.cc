#include "cloud_files/uploaded_content.h"

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "history/chunks/chunk_address.h"
#include "os/folders/known_folders.h"

namespace kelvo::kit {
template <>
struct RecordSpec<cloud_files::UploadedContent> {
  using R = cloud_files::UploadedContent;
  static constexpr std::string_view name = "UploadedContent";
  static constexpr auto fields = std::tuple{
      field("etag", &R::etag).required(),
      field("sha256", &R::sha256).required(),
      field("size", &R::size).required(),
  };
};
}  // namespace kelvo::kit

namespace kelvo::cloud_files {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kUploadedContentMaxBytes = 4096;

bool is_real_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool usable(const UploadedContent& content) {
  return !content.etag.empty() && !content.etag.starts_with("W/") && history::is_valid_chunk_hash(content.sha256);
}

}  // namespace

std::optional<fs::path> uploaded_content_path(const fs::path& cloud_files_root, std::string_view domain_id,
                                              std::string_view item_id) {
  if (!is_cloud_files_path_component(domain_id) || !is_cloud_files_path_component(item_id)) return std::nullopt;
  return cloud_files_root / "Cache" / fs::path(std::string(domain_id)) / fs::path(std::string(item_id)) /
         "uploaded:content";
}

IoStatus uploaded_content_write(const fs::path& cloud_files_root, std::string_view domain_id,
                                std::string_view item_id, const UploadedContent& content) {
  const auto path = uploaded_content_path(cloud_files_root, domain_id, item_id);
  if (!path || !usable(content)) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_input"));
  const fs::path folder = path->parent_path();
  if (IoStatus made = create_dir_all(folder); !made.ok()) return made;
  // The item's folder and the two above it are real folders, never links carrying the
  // record elsewhere.
  fs::path level = folder;
  for (int i = 0; i < 3; ++i, level = level.parent_path()) {
    if (!is_real_folder(level)) return failure(IoError::with_message(IoErrorKind::invalid_input, "invalid_path"));
  }
  const std::string text = kit::to_json_compact(content);
  if (text.size() > kUploadedContentMaxBytes) {
    return failure(IoError::with_message(IoErrorKind::invalid_data, "file_too_large"));
  }
  return write_file_atomic_at(*path, text, Durability::now, 0600);
}

std::optional<UploadedContent> uploaded_content_read(const fs::path& cloud_files_root, std::string_view domain_id,
                                                     std::string_view item_id) {
  const auto path = uploaded_content_path(cloud_files_root, domain_id, item_id);
  if (!path) return std::nullopt;
  auto bytes = read_file_capped_at(*path, kUploadedContentMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto read = kit::read_json_text<UploadedContent>(*bytes);
  if (!read.ok() || !usable(*read)) return std::nullopt;
  return std::move(read).value();
}

}  // namespace kelvo::cloud_files
