/*
 * Turns a manifest path and a file's identity into a checked bundle ready for upload. The path's
 * prefix selects one of two layouts, which fixes both the content root and the chunk folder. The
 * manifest is then loaded and tied to the file, and its chunks are verified under that same root
 * and folder. The bundle is returned only after these checks pass; the first failure ends the
 * call.
 */
#include "history/location/cloud_upload_content.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/chunk_verify.h"
#include "history/chunks/file_pair_id.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/location/storage_pools_config.h"

namespace kelvo::history {
namespace {

constexpr std::string_view kStagingPrefix = "Metadata/cloud_upload_staging";

IoError upload_invalid() { return IoError::with_message(IoErrorKind::invalid_data, "invalid_data"); }

// "<a>/<b>/" of "<a>/<b>/chunks".
std::string folder_of_chunks(const std::string& chunk_dir) {
  // The suffix is cut by length without being compared, so the argument must end in "chunks". The
  // slash stays, which keeps a prefix test on "ab/" from accepting "abc/".
  return chunk_dir.substr(0, chunk_dir.size() - std::string_view("chunks").size());
}

}  // namespace

bool is_cloud_upload_staging_path(std::string_view rel) {
  const size_t start = rel.find_first_not_of(" \t\r\n\f\v");
  return start != std::string_view::npos && rel.substr(start).starts_with(kStagingPrefix);
}

IoResult<PreparedDeltaUpload> prepare_cloud_upload_content(const std::filesystem::path& data_root,
                                                           std::string_view manifest_rel,
                                                           const std::optional<std::string>& storage_pool_id,
                                                           std::string_view drive_id, std::string_view file_name) {
  // Tested before trimming: white space after the suffix is refused, while white space before the
  // path is tolerated.
  if (!manifest_rel.ends_with(".manifest.json")) return failure(upload_invalid());
  const bool staging = is_cloud_upload_staging_path(manifest_rel);
  const std::string_view rel = trim_unicode_whitespace(manifest_rel);
  // The file's own folder in its layout: the path must lie in it.
  const std::string chunk_dir =
      staging ? cloud_upload_staging_dir(drive_id, file_name) : local_chunk_dir_rel_for_file(drive_id, file_name);
  if (!rel.starts_with(folder_of_chunks(chunk_dir))) return failure(upload_invalid());

  PreparedDeltaUpload prepared;
  prepared.content_root =
      staging ? data_root : storage_pool_root(data_root, load_history_storage_pools_config(data_root), storage_pool_id);
  auto path = history_rel_to_abs(prepared.content_root, rel);
  if (!path.ok()) return failure(upload_invalid());
  prepared.manifest_path = *path;
  auto loaded = load_local_delta_manifest_hashed(prepared.manifest_path);
  if (!loaded.ok()) return failure(IoError::with_message(loaded.error().kind, io_error_code(loaded.error())));
  struct stat st {};
  // lstat does not follow a symbolic link, so for a link its own length is compared with the bytes
  // read.
  if (::lstat(prepared.manifest_path.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
  if (loaded->file_bytes != static_cast<uint64_t>(st.st_size)) return failure(upload_invalid());
  // A manifest of exactly 16777216 bytes still passes.
  if (loaded->file_bytes > kCloudUploadManifestMaxBytes)
    return failure(IoError::with_message(IoErrorKind::invalid_data, "manifest_too_large"));
  if (loaded->manifest.file_id != delta_manifest_file_id(drive_id, file_name)) return failure(upload_invalid());
  // Chunks are sought in the folder derived from the file's identity. A manifest listing no chunks
  // passes.
  for (const ChunkEntry& chunk : loaded->manifest.chunks) {
    if (auto verified = verify_chunk_file(prepared.content_root, chunk_dir, chunk); !verified.ok())
      return failure(IoError::with_message(verified.error().kind, io_error_code(verified.error())));
  }
  prepared.manifest = std::move(loaded->manifest);
  prepared.manifest_sha256 = std::move(loaded->file_sha256);
  prepared.manifest_bytes = loaded->file_bytes;
  prepared.chunk_dir_rel = chunk_dir;
  return prepared;
}

}  // namespace kelvo::history
