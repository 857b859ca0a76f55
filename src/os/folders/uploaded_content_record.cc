/*
 * Builds the paths of an item's two content records, renders a record as JSON and reads either one
 * back. Both readers go through read_record, which caps the file's size, parses it and checks the
 * digest; uploaded_content_read then checks the ETag as well, which sent_content_read leaves out.
 * A failure at any step comes back as no record, so a caller can't tell a missing file from a
 * damaged one. Writing is left to the caller, who gets the path and the text from here.
 */
#include "os/folders/uploaded_content_record.h"

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "os/folders/known_folders.h"

namespace kelvo::kit {
template <>
struct RecordSpec<UploadedContent> {
  using R = UploadedContent;
  static constexpr std::string_view name = "UploadedContent";
  static constexpr auto fields = std::tuple{
      field("etag", &R::etag).required(),
      field("sha256", &R::sha256).required(),
      field("size", &R::size).required(),
  };
};
}  // namespace kelvo::kit

namespace kelvo {

namespace fs = std::filesystem;

std::optional<fs::path> uploaded_content_path(const fs::path& cloud_files_root, std::string_view domain_id,
                                              std::string_view item_id) {
  // Both ids are checked before they are joined: an absolute right-hand side would make the path
  // operator drop the root.
  if (!is_cloud_files_path_component(domain_id) || !is_cloud_files_path_component(item_id)) return std::nullopt;
  return cloud_files_root / "Cache" / fs::path(std::string(domain_id)) / fs::path(std::string(item_id)) /
         "uploaded:content";
}

namespace {

// Upper-case digits are refused, so a digest has one spelling and can be compared as a plain
// string.
bool is_sha256_hex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<UploadedContent> read_record(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = read_file_capped_at(*path, kUploadedContentMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  auto read = kit::read_json_text<UploadedContent>(*bytes);
  // Only the digest is checked here, the rule both records share; an ETag check at this point
  // would lose sent records with a weak or empty ETag.
  if (!read.ok() || !sent_content_usable(*read)) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

bool sent_content_usable(const UploadedContent& content) { return is_sha256_hex(content.sha256); }

bool uploaded_content_usable(const UploadedContent& content) {
  return !content.etag.empty() && !content.etag.starts_with("W/") && is_sha256_hex(content.sha256);
}

std::string uploaded_content_text(const UploadedContent& content) { return kit::to_json_compact(content); }

std::optional<UploadedContent> uploaded_content_read(const fs::path& cloud_files_root, std::string_view domain_id,
                                                     std::string_view item_id) {
  auto read = read_record(uploaded_content_path(cloud_files_root, domain_id, item_id));
  if (!read || !uploaded_content_usable(*read)) return std::nullopt;
  return read;
}

std::optional<fs::path> sent_content_path(const fs::path& cloud_files_root, std::string_view domain_id,
                                          std::string_view item_id) {
  auto path = uploaded_content_path(cloud_files_root, domain_id, item_id);
  if (!path) return std::nullopt;
  return path->parent_path() / "sent:content";
}

std::optional<UploadedContent> sent_content_read(const fs::path& cloud_files_root, std::string_view domain_id,
                                                 std::string_view item_id) {
  return read_record(sent_content_path(cloud_files_root, domain_id, item_id));
}

}  // namespace kelvo
