// The manifest of a delta version: the chunks that make up one version's content, in
// content order, as one JSON document written last, beside the file's history
// document (or in a cloud staging folder, or on a WebDAV drive: one format for all).
//
// Its identity, manifestId, is sha256_hex of
//   "v1|" fileId "|" size "|" mtime "|" then "<hash>:<size>;" for each chunk,
// numbers in plain decimal (mtime may carry a "-"). schema, baseManifestId,
// chunkingMode and meta are not part of it.
//
// Reading is strict and bounded: read (at most 32 MiB, a regular file), parse, then
// sanitise (cuts), then verify; the first failure is returned and nothing is
// repaired or written. Every failure is an IoError whose message is its code:
//   invalid_data                           not JSON of this record, schema not 1, blank
//                                          fileId, bad baseManifestId, > 250000
//                                          chunks, a chunk over 16 MiB (unsanitised)
//   file_too_large / manifest_too_large    over 32 MiB (a file) / 16 MiB (downloaded)
//   manifest_id_mismatch                   manifestId not a hash or not the recomputed id
//   chunk_hash_invalid                     a chunk hash that is not 64 lower-case hex
//   manifest_duplicate_hash_size_mismatch  one hash listed with two sizes
//   chunk_size_sum_overflow                the chunk sizes overflow 64 bits
//   manifest_size_chunk_sum_mismatch       size is not the sum of the chunk sizes
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/record_kit/fields.h"

namespace kelvo::history {

inline constexpr uint32_t kDeltaManifestSchema = 1;
inline constexpr uint64_t kMaxChunkBytes = 16777216;
inline constexpr size_t kMaxManifestChunks = 250000;
inline constexpr uint64_t kMaxManifestFileBytes = 33554432;
inline constexpr uint64_t kMaxCloudManifestBytes = 16777216;
inline constexpr size_t kManifestIdCutBytes = 8192;
inline constexpr size_t kManifestNameHintCutBytes = 262144;
inline constexpr size_t kManifestChunkHashCutBytes = 128;

// How a version's content was cut (fastcdc_chunker.h, fixed_chunker.h). Written in a
// manifest only for the content-defined cuts. Reading never depends on it: a version's
// content is its chunks in order, whatever cut them; the writer uses it to cut the
// next version the same way.
enum class ChunkingMode : uint8_t { fixed_4m, fastcdc_v1, fastcdc_v2 };

struct ChunkEntry {
  std::string hash;
  uint64_t size = 0;
  bool operator==(const ChunkEntry&) const = default;
};

struct ManifestMeta {
  std::string original_name_hint;
  bool operator==(const ManifestMeta&) const = default;
};

struct LocalDeltaManifest {
  uint32_t schema = kDeltaManifestSchema;
  std::string file_id;
  std::string manifest_id;
  std::optional<std::string> base_manifest_id;
  uint64_t size = 0;
  int64_t mtime = 0;
  std::vector<ChunkEntry> chunks;
  ChunkingMode chunking_mode = ChunkingMode::fixed_4m;
  ManifestMeta meta;
  bool operator==(const LocalDeltaManifest&) const = default;
};

// The text manifestId hashes (see the top of this file).
std::string local_delta_manifest_id_input(std::string_view file_id, uint64_t size, int64_t mtime,
                                          const std::vector<ChunkEntry>& chunks);

// sha256_hex of local_delta_manifest_id_input.
std::string local_delta_manifest_id(std::string_view file_id, uint64_t size, int64_t mtime,
                                    const std::vector<ChunkEntry>& chunks);

// The manifest's JSON: pretty (two spaces, one member a line, no final line break),
// keys in declaration order; baseManifestId only when present, chunkingMode only for
// FastCDC ("fastcdc_v1", "fastcdc_v2"), meta always (an empty name hint gives {}).
std::string write_local_delta_manifest_json(const LocalDeltaManifest& manifest);

// The bytes of the manifest file at `path`: a missing file is the file system's error
// (kind not_found); a folder or any other non-regular file "invalid_data"; more than
// 32 MiB "file_too_large".
IoResult<std::string> read_local_delta_manifest_file(const std::filesystem::path& path);

// One manifest from JSON text: unknown keys are skipped, a key given twice, a null
// chunkingMode or meta, an unknown chunkingMode text ("fixed4m", "fastcdc_v1" and
// "fastcdc_v2" are known) or anything after the document but white space fail with kind invalid_data
// (the message says why; io_error_code gives "invalid_data").
IoResult<LocalDeltaManifest> parse_local_delta_manifest(std::string_view bytes);

// The load cuts, in place: fileId and manifestId to 8192 bytes, baseManifestId to
// 8192 (blank after the cut: absent), the name hint to 262144, each chunk hash to 128
// bytes and each chunk size to at most 16 MiB. More than 250000 chunks fails with
// "invalid_data" before anything changes.
IoStatus sanitize_local_delta_manifest(LocalDeltaManifest& manifest);

// The checks in order (see the codes at the top); changes nothing.
IoStatus verify_local_delta_manifest(const LocalDeltaManifest& manifest);

// read, parse, sanitise, verify.
IoResult<LocalDeltaManifest> load_local_delta_manifest(const std::filesystem::path& path);

struct HashedDeltaManifest {
  LocalDeltaManifest manifest;
  uint64_t file_bytes = 0;
  std::string file_sha256;  // of the file's raw bytes
};

// load_local_delta_manifest, also giving the file's length and the hash of its bytes.
IoResult<HashedDeltaManifest> load_local_delta_manifest_hashed(const std::filesystem::path& path);

// parse, sanitise, verify of bytes from elsewhere: over 32 MiB "file_too_large".
IoResult<LocalDeltaManifest> parse_verified_manifest_bytes(std::string_view bytes);

// The same for a downloaded manifest: over 16 MiB "manifest_too_large".
IoResult<LocalDeltaManifest> parse_cloud_manifest_bytes(std::string_view bytes);

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct EnumSpec<history::ChunkingMode> {
  static constexpr std::string_view name = "ChunkingMode";
  static constexpr std::array<std::pair<history::ChunkingMode, std::string_view>, 3> values = {{
      {history::ChunkingMode::fixed_4m, "fixed4m"},
      {history::ChunkingMode::fastcdc_v1, "fastcdc_v1"},
      {history::ChunkingMode::fastcdc_v2, "fastcdc_v2"},
  }};
};

template <>
struct RecordSpec<history::ChunkEntry> {
  using R = history::ChunkEntry;
  static constexpr std::string_view name = "ChunkEntry";
  static constexpr auto fields = std::tuple{
      field("hash", &R::hash).required(),
      field("size", &R::size).required(),
  };
};

template <>
struct RecordSpec<history::ManifestMeta> {
  using R = history::ManifestMeta;
  static constexpr std::string_view name = "ManifestMeta";
  static constexpr auto fields = std::tuple{
      field("originalNameHint", &R::original_name_hint).when_not_empty(),
  };
};

// Read through this spec; written by write_local_delta_manifest_json (chunkingMode
// is left out for fixed pieces, which no Written condition expresses for an enum).
template <>
struct RecordSpec<history::LocalDeltaManifest> {
  using R = history::LocalDeltaManifest;
  static constexpr std::string_view name = "LocalDeltaManifest";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema).required(),
      field("fileId", &R::file_id).required(),
      field("manifestId", &R::manifest_id).required(),
      field("baseManifestId", &R::base_manifest_id).when_present(),
      field("size", &R::size).required(),
      field("mtime", &R::mtime).required(),
      field("chunks", &R::chunks).required(),
      field("chunkingMode", &R::chunking_mode),
      field("meta", &R::meta),
  };
};

}  // namespace kelvo::kit
