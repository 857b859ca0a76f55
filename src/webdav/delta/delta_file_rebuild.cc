/*
 * Writes a file's content to an open descriptor, starting from the pointer document that stands in
 * its place. The pointer leads to a manifest and the manifest to its chunks, and what is fetched
 * is checked against what named it before it is used. Chunks are fetched one at a time in manifest
 * order, so the loop holds one chunk's bytes rather than the whole file.
 */
#include "webdav/delta/delta_file_rebuild.h"

#include <string>

#include "base/atomic_file.h"
#include "base/random_uuid.h"
#include "history/chunks/chunk_address.h"
#include "history/chunks/delta_manifest.h"
#include "base/sha256.h"
#include "webdav/delta/delta_documents.h"
#include "webdav/delta/remote_chunks.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

IoError pointer_refused() { return IoError::with_message(IoErrorKind::invalid_data, "delta_pointer_invalid"); }
IoError rebuild_check_failed() { return IoError::with_message(IoErrorKind::invalid_data, "delta_remote_verify_failed"); }

struct PointedManifest {
  std::string file_id;
  std::string manifest_id;
  uint64_t size = 0;
};

IoResult<PointedManifest> read_rebuild_pointer(std::string_view text) {
  if (text.size() > kDeltaSmallDocumentMaxBytes) return failure(pointer_refused());
  auto parsed = json_deserialize_single_root(text);
  if (!parsed.ok() || !parsed->is_object()) return failure(pointer_refused());
  const nlohmann::json& p = *parsed;
  // A missing or non-text member reads as empty text, which then fails the checks below, so
  // absence needs no case of its own.
  const auto text_of = [&](const char* key) -> std::string {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  PointedManifest pointed{text_of("fileId"), text_of("manifestId"), 0};
  auto size = p.find("size");
  // Both ids go into the manifest's path, so their form is checked before a path is built from
  // them.
  if (text_of("kind") != kDeltaPointerKind || !is_uuid_v4(pointed.file_id) ||
      !history::is_valid_chunk_hash(pointed.manifest_id) || size == p.end() || !size->is_number_unsigned())
    return failure(pointer_refused());
  pointed.size = size->get<uint64_t>();
  return pointed;
}

bool over_its_cap(const IoError& error) { return error.message == "file_too_large"; }

}  // namespace

// On failure the chunks already written stay in out_fd, so the caller must discard that output.
IoStatus rebuild_delta_file(const WebDavTarget& target, std::string_view pointer_text, int out_fd) {
  auto pointed = read_rebuild_pointer(pointer_text);
  if (!pointed.ok()) return std::move(pointed).take_failure();
  auto manifest_bytes =
      webdav_get_bytes_capped(target.server_url, target.mount_point,
                              delta_manifest_path(pointed->file_id, pointed->manifest_id), target.username,
                              target.password, kDeltaManifestMaxBytes);
  if (!manifest_bytes.ok()) {
    if (over_its_cap(manifest_bytes.error()))
      return failure(IoError::with_message(IoErrorKind::invalid_data, "manifest_too_large"));
    return std::move(manifest_bytes).take_failure();
  }
  auto manifest = history::parse_cloud_manifest_bytes(*manifest_bytes);
  if (!manifest.ok()) return std::move(manifest).take_failure();
  if (manifest->file_id != pointed->file_id || manifest->manifest_id != pointed->manifest_id ||
      manifest->size != pointed->size)
    return failure(rebuild_check_failed());

  uint64_t written = 0;
  for (const history::ChunkEntry& chunk : manifest->chunks) {
    auto path = history::chunk_object_path(kRemoteObjectsDir, chunk.hash);
    if (!path.ok()) return failure(rebuild_check_failed());
    auto bytes = webdav_get_bytes_capped(target.server_url, target.mount_point, *path, target.username,
                                         target.password, chunk.size);
    if (!bytes.ok()) {
      // An object that is missing or longer than its entry means the stored content does not fit
      // the manifest, so it counts as a failed check; other errors keep their own code.
      if (over_its_cap(bytes.error()) || bytes.error().kind == IoErrorKind::not_found) return failure(rebuild_check_failed());
      return std::move(bytes).take_failure();
    }
    // Checked before writing, so bytes that do not match their hash never reach out_fd.
    if (bytes->size() != chunk.size || sha256_hex(*bytes) != chunk.hash) return failure(rebuild_check_failed());
    if (auto out = write_all(out_fd, *bytes); !out.ok()) return out;
    written += bytes->size();
  }
  // Chunks of 4, 4 and 2 bytes need a manifest size of 10. With no chunks, size 0 passes and
  // anything else fails.
  if (written != manifest->size) return failure(rebuild_check_failed());
  return {};
}

}  // namespace kelvo::webdav
