/*
 * Turns a version's chunk list into an identified JSON document and back. The id hashes a text
 * built from file id, size, mtime and chunks; verifying rebuilds that text from the fields and
 * compares. The loaders differ in where the bytes come from, their size limit and what else they
 * return, then share one path of parse, cuts and checks. Writing neither computes nor checks the
 * id, so the caller fills it in first.
 */
#include "history/chunks/delta_manifest.h"

#include <cerrno>
#include <string>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/record_kit/record_io.h"
#include "base/text.h"
#include "base/utf8.h"
#include "history/chunks/chunk_address.h"
#include "base/sha256.h"

namespace kelvo::history {

namespace {

IoError invalid_data(std::string_view code) { return chunk_store_error(IoErrorKind::invalid_data, code); }

void cut_to(std::string& text, size_t max_bytes) {
  if (text.size() > max_bytes) text = truncate_utf8_to(text, max_bytes);
}

// Works on one value in place, so what is returned is what was verified, cuts included. A cut can
// decide which check fails: one chunk of 20971520 bytes under an equal size field is cut to
// 16777216 and then fails as manifest_size_chunk_sum_mismatch.
IoResult<LocalDeltaManifest> parse_sanitise_verify(std::string_view bytes) {
  auto parsed = parse_local_delta_manifest(bytes);
  if (!parsed.ok()) return parsed;
  if (IoStatus s = sanitize_local_delta_manifest(*parsed); !s.ok()) return std::move(s).take_failure();
  if (IoStatus v = verify_local_delta_manifest(*parsed); !v.ok()) return std::move(v).take_failure();
  return parsed;
}

}  // namespace

std::string local_delta_manifest_id_input(std::string_view file_id, uint64_t size, int64_t mtime,
                                          const std::vector<ChunkEntry>& chunks) {
  std::string text = "v1|";
  // Room for the longest numbers: 20 + 20 characters and three bars make 43 of the 48; a verified
  // chunk takes at most 64 + 8 digits + 2 separators = 74 of the 76.
  text.reserve(text.size() + file_id.size() + 48 + chunks.size() * 76);
  text.append(file_id);
  text += '|';
  text += std::to_string(size);
  text += '|';
  text += std::to_string(mtime);
  text += '|';
  // List order is part of the id. File id "a", size 5, mtime -1 and one chunk h of 5 bytes give
  // v1|a|5|-1|h:5;
  for (const ChunkEntry& c : chunks) {
    text += c.hash;
    text += ':';
    text += std::to_string(c.size);
    text += ';';
  }
  return text;
}

std::string local_delta_manifest_id(std::string_view file_id, uint64_t size, int64_t mtime,
                                    const std::vector<ChunkEntry>& chunks) {
  return sha256_hex(local_delta_manifest_id_input(file_id, size, mtime, chunks));
}

std::string write_local_delta_manifest_json(const LocalDeltaManifest& m) {
  std::string out;
  kit::JsonWriter w(out, kit::JsonStyle::pretty);
  w.begin_object();
  w.key("schema");
  w.uint(m.schema);
  w.key("fileId");
  w.string(m.file_id);
  w.key("manifestId");
  w.string(m.manifest_id);
  if (m.base_manifest_id.has_value()) {
    w.key("baseManifestId");
    w.string(*m.base_manifest_id);
  }
  w.key("size");
  w.uint(m.size);
  w.key("mtime");
  w.integer(m.mtime);
  w.key("chunks");
  kit::write_value(w, m.chunks);
  if (m.chunking_mode != ChunkingMode::fixed_4m) {
    w.key("chunkingMode");
    kit::write_value(w, m.chunking_mode);
  }
  w.key("meta");
  kit::write_value(w, m.meta);
  w.end_object();
  return out;
}

IoResult<std::string> read_local_delta_manifest_file(const std::filesystem::path& path) {
  auto bytes = read_file_capped_at(path, kMaxManifestFileBytes);
  if (bytes.ok()) return bytes;
  const IoError& e = bytes.error();
  const IoError folder = IoError::from_errno(EISDIR);
  // A folder is recognised by the error EISDIR would give. Kind and message must both match, so an
  // error sharing only one of them, like a missing file, goes back unchanged.
  if (is_not_a_regular_file(e) || (e.kind == folder.kind && e.message == folder.message)) {
    return failure(invalid_data("invalid_data"));
  }
  return bytes;
}

IoResult<LocalDeltaManifest> parse_local_delta_manifest(std::string_view bytes) {
  auto read = kit::read_json_text<LocalDeltaManifest>(bytes);
  if (!read.ok()) return failure(IoError::with_message(IoErrorKind::invalid_data, std::move(read).error()));
  return std::move(read).value();
}

IoStatus sanitize_local_delta_manifest(LocalDeltaManifest& m) {
  if (m.chunks.size() > kMaxManifestChunks) return failure(invalid_data("invalid_data"));
  cut_to(m.file_id, kManifestIdCutBytes);
  cut_to(m.manifest_id, kManifestIdCutBytes);
  if (m.base_manifest_id.has_value()) {
    cut_to(*m.base_manifest_id, kManifestIdCutBytes);
    // Tested after the cut, since cutting can leave only blanks. Verify would refuse a blank id
    // that is not empty, so it has to go here.
    if (is_blank(*m.base_manifest_id)) m.base_manifest_id.reset();
  }
  cut_to(m.meta.original_name_hint, kManifestNameHintCutBytes);
  for (ChunkEntry& c : m.chunks) {
    // The limit lies above the 64 characters of a valid hash, so cutting cannot make an overlong
    // hash pass.
    cut_to(c.hash, kManifestChunkHashCutBytes);
    if (c.size > kMaxChunkBytes) c.size = kMaxChunkBytes;
  }
  return {};
}

IoStatus verify_local_delta_manifest(const LocalDeltaManifest& m) {
  if (m.schema != kDeltaManifestSchema) return failure(invalid_data("invalid_data"));
  if (is_blank(m.file_id)) return failure(invalid_data("invalid_data"));
  if (!is_valid_chunk_hash(m.manifest_id)) return failure(invalid_data("manifest_id_mismatch"));
  if (m.base_manifest_id.has_value() && !m.base_manifest_id->empty() && !is_valid_chunk_hash(*m.base_manifest_id)) {
    return failure(invalid_data("invalid_data"));
  }
  if (m.chunks.size() > kMaxManifestChunks) return failure(invalid_data("invalid_data"));
  // The keys are views into the hashes of m.chunks, which must stay unchanged while the map lives.
  std::unordered_map<std::string_view, uint64_t> first_size;
  first_size.reserve(m.chunks.size());
  uint64_t sum = 0;
  for (const ChunkEntry& c : m.chunks) {
    if (!is_valid_chunk_hash(c.hash)) return failure(invalid_data("chunk_hash_invalid"));
    if (c.size > kMaxChunkBytes) return failure(invalid_data("invalid_data"));
    auto [it, inserted] = first_size.emplace(c.hash, c.size);
    // A repeated chunk is allowed when its size agrees, and each occurrence counts towards the
    // sum: the same 4-byte chunk twice adds 8.
    if (!inserted && it->second != c.size) return failure(invalid_data("manifest_duplicate_hash_size_mismatch"));
    if (__builtin_add_overflow(sum, c.size, &sum)) return failure(invalid_data("chunk_size_sum_overflow"));
  }
  if (sum != m.size) return failure(invalid_data("manifest_size_chunk_sum_mismatch"));
  // Comes last because it builds and hashes text for the whole list, which the cheaper checks may
  // already have refused.
  if (local_delta_manifest_id(m.file_id, m.size, m.mtime, m.chunks) != m.manifest_id) {
    return failure(invalid_data("manifest_id_mismatch"));
  }
  return {};
}

IoResult<LocalDeltaManifest> load_local_delta_manifest(const std::filesystem::path& path) {
  auto bytes = read_local_delta_manifest_file(path);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  return parse_sanitise_verify(*bytes);
}

IoResult<HashedDeltaManifest> load_local_delta_manifest_hashed(const std::filesystem::path& path) {
  auto bytes = read_local_delta_manifest_file(path);
  if (!bytes.ok()) return std::move(bytes).take_failure();
  HashedDeltaManifest out;
  out.file_bytes = bytes->size();
  // Hash and manifest come from the same read, so they describe the same bytes even if the file is
  // replaced meanwhile.
  out.file_sha256 = sha256_hex(*bytes);
  auto manifest = parse_sanitise_verify(*bytes);
  if (!manifest.ok()) return std::move(manifest).take_failure();
  out.manifest = std::move(manifest).value();
  return out;
}

IoResult<LocalDeltaManifest> parse_verified_manifest_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxManifestFileBytes) return failure(invalid_data("file_too_large"));
  return parse_sanitise_verify(bytes);
}

IoResult<LocalDeltaManifest> parse_cloud_manifest_bytes(std::string_view bytes) {
  if (bytes.size() > kMaxCloudManifestBytes) return failure(invalid_data("manifest_too_large"));
  return parse_sanitise_verify(bytes);
}

}  // namespace kelvo::history
