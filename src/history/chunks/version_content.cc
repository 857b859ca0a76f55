#include "history/chunks/version_content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <vector>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/relative_path.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/content_source.h"
#include "history/chunks/delta_manifest.h"
#include "history/chunks/delta_materialise.h"
#include "history/documents/document_paths.h"
#include "history/location/storage_pool_resolution.h"
#include "history/versions/version_paths.h"

namespace kelvo::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kContentStagingPrefix = "Metadata/cloud_upload_staging";
constexpr std::string_view kManifestSuffix = ".manifest.json";

IoError content_code_error(IoErrorKind kind, std::string_view code) { return chunk_store_error(kind, code); }

bool is_delta_ref(std::string_view rel) { return rel.size() >= kManifestSuffix.size() && rel.ends_with(kManifestSuffix); }

bool is_staged_ref(std::string_view rel) {
  const std::string_view t = trim_unicode_whitespace(rel);
  // Leading white space only matters here; trailing white space cannot change a prefix
  // test of a non-empty text.
  return t.starts_with(kContentStagingPrefix);
}

// The chunk folder of a delta reference, from its drive and file folders: under the
// staging folder for a staged reference, beside the history document otherwise.
std::optional<std::string> chunk_dir_of(std::string_view rel, bool staged) {
  const auto segments = parse_history_local_rel_path(rel);
  if (!segments || segments->drive_segment.empty() || segments->file_segment.empty()) return std::nullopt;
  if (staged) {
    std::string dir(kContentStagingPrefix);
    dir.append("/").append(segments->drive_segment).append("/").append(segments->file_segment).append("/chunks");
    return dir;
  }
  return local_chunk_dir_rel(segments->drive_segment, segments->file_segment);
}

struct Located {
  fs::path content_root;
  fs::path stored_file;
  bool staged = false;
  bool delta = false;
};

IoResult<Located> locate(const fs::path& data_root, const HistoryStoragePoolsConfig& pools, std::string_view rel,
                         const std::optional<std::string>& pool_id) {
  Located out;
  out.staged = is_staged_ref(rel);
  out.delta = is_delta_ref(rel);
  out.content_root = out.staged ? data_root : storage_pool_root(data_root, pools, pool_id);
  if (out.staged) {
    const std::string_view t = trim_unicode_whitespace(rel);
    if (!relative_path_is_safe(t)) return failure(content_code_error(IoErrorKind::invalid_input, "invalid_path"));
    out.stored_file = data_root / fs::path(std::string(t));
    return out;
  }
  auto abs = history_rel_to_abs(out.content_root, rel);
  if (!abs.ok()) return std::move(abs).take_failure();
  out.stored_file = std::move(abs).value();
  return out;
}

bool is_existing_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

IoError unavailable(std::string_view rel, const IoError& cause) {
  std::cerr << "[history] version_content_unavailable snapshot_rel=" << rel << " cause=" << io_error_code(cause)
            << "\n";
  return content_code_error(IoErrorKind::invalid_data, "version_content_unavailable");
}

// Streams the full snapshot at `source_path` into a temporary file beside
// `destination` and renames it into place.
IoResult<uint64_t> copy_full_snapshot(const fs::path& source_path, const fs::path& destination) {
  auto source = FileContentSource::open(source_path);
  if (!source.ok()) return std::move(source).take_failure();
  fs::path temp;
  auto fd = create_temp_beside(destination, temp);
  if (!fd.ok()) return std::move(fd).take_failure();
  const auto fail = [&](IoError e) {
    ::close(*fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return failure(std::move(e));
  };
  constexpr size_t kBlock = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  uint64_t total = 0;
  while (true) {
    auto n = source->read_at(total, buffer.get(), kBlock);
    if (!n.ok()) return fail(std::move(n).error());
    if (*n == 0) break;
    if (IoStatus w = write_all(*fd, std::string_view(buffer.get(), *n)); !w.ok()) return fail(std::move(w).error());
    total += *n;
  }
  if (IoStatus done = finish_temp_file(*fd, temp, destination); !done.ok()) return std::move(done).take_failure();
  return total;
}

}  // namespace

IoResult<uint64_t> materialize_version_to_file(const fs::path& data_root, const HistoryStoragePoolsConfig& pools,
                                               const VersionContentRef& ref, const fs::path& destination) {
  const std::string_view rel = trim_unicode_whitespace(ref.snapshot_rel);
  if (rel.empty()) return failure(content_code_error(IoErrorKind::invalid_input, "empty_snapshot_rel"));
  if (!destination.parent_path().empty()) {
    if (IoStatus made = create_dir_all(destination.parent_path()); !made.ok()) return std::move(made).take_failure();
  }
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  if (!is_existing_file(at->stored_file)) return failure(content_code_error(IoErrorKind::not_found, "snapshot_file_missing"));

  uint64_t bytes = 0;
  if (at->delta) {
    auto dir = chunk_dir_of(rel, at->staged);
    if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
    auto rebuilt = materialize_manifest_to_path(at->content_root, *dir, at->stored_file, destination);
    if (!rebuilt.ok()) {
      if (io_error_code(rebuilt.error()) == "materialized_size_mismatch") return std::move(rebuilt).take_failure();
      return failure(unavailable(rel, rebuilt.error()));
    }
    bytes = *rebuilt;
  } else {
    auto copied = copy_full_snapshot(at->stored_file, destination);
    if (!copied.ok()) return std::move(copied).take_failure();
    bytes = *copied;
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) return failure(IoError::from_errno(errno));
    if (static_cast<uint64_t>(st.st_size) != bytes) {
      std::error_code ignored;
      fs::remove(destination, ignored);
      return failure(content_code_error(IoErrorKind::invalid_data, "materialized_size_mismatch"));
    }
  }
  std::cerr << "[restore] copy_snapshot snapshot_rel=" << rel << " snapshotKind=" << (at->delta ? "delta" : "full")
            << " copyBackend=" << (at->delta ? "manifest" : "copy") << " bytes=" << bytes << "\n";
  return bytes;
}

IoResult<std::string> materialize_version_in_memory(const fs::path& data_root, const HistoryStoragePoolsConfig& pools,
                                                    const VersionContentRef& ref) {
  const std::string_view rel = ref.snapshot_rel;
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  struct stat st {};
  if (::stat(at->stored_file.c_str(), &st) != 0) {
    return failure(content_code_error(IoErrorKind::not_found, "snapshot_file_missing"));
  }
  if (!at->delta) return read_file_capped_at(at->stored_file, kMaxInMemorySnapshotBytes);
  auto dir = chunk_dir_of(rel, at->staged);
  if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
  auto manifest = load_local_delta_manifest(at->stored_file);
  if (!manifest.ok()) return failure(unavailable(rel, manifest.error()));
  auto content = materialize_manifest_in_memory(at->content_root, *dir, *manifest);
  if (!content.ok()) return failure(unavailable(rel, content.error()));
  return content;
}

IoResult<std::optional<std::string>> read_local_version_content(const fs::path& data_root,
                                                                const HistoryStoragePoolsConfig& pools,
                                                                const VersionContentRef& ref, uint64_t max_bytes) {
  const std::string_view rel = trim_unicode_whitespace(ref.snapshot_rel);
  if (rel.empty()) return std::optional<std::string>();
  auto at = locate(data_root, pools, rel, ref.storage_pool_id);
  if (!at.ok()) return std::move(at).take_failure();
  struct stat st {};
  if (::stat(at->stored_file.c_str(), &st) != 0) return std::optional<std::string>();
  if (!at->delta) {
    auto source = FileContentSource::open(at->stored_file);
    if (!source.ok()) return std::move(source).take_failure();
    std::string out;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(max_bytes, static_cast<uint64_t>(st.st_size)));
    out.resize(want);
    auto n = read_fully(*source, 0, out.data(), want);
    if (!n.ok()) return std::move(n).take_failure();
    out.resize(*n);
    return std::optional<std::string>(std::move(out));
  }
  auto dir = chunk_dir_of(rel, at->staged);
  if (!dir.has_value()) return failure(content_code_error(IoErrorKind::invalid_input, "bad_manifest_rel"));
  auto manifest = load_local_delta_manifest(at->stored_file);
  if (!manifest.ok()) return failure(unavailable(rel, manifest.error()));
  const uint64_t m = std::min(manifest->size, max_bytes);
  if (m == 0) return std::optional<std::string>(std::string());
  auto range = read_manifest_range(at->content_root, *dir, at->stored_file, 0, m);
  if (!range.ok()) return failure(unavailable(rel, range.error()));
  return std::optional<std::string>(std::move(range).value());
}

}  // namespace kelvo::history
